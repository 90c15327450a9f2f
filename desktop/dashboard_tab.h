// The base of the dashboard's tabs. Each tab asks the service for what it
// shows through the method contract: an unreachable service or a refusal puts
// the matching sentence where the data would be, never an empty list or a
// default.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "texts.h"
#include "utils/json.h"

class QPushButton;

namespace quillmarsh::desktop {

class ServiceLink;
class ComplexityGate;
class MethodPanel;
class JsonTableModel;

// What the tabs may ask of the window around them.
struct TabContext {
    ServiceLink* link = nullptr;
    // The detail level; none reads as the default ("novice").
    const ComplexityGate* gate = nullptr;
    std::function<void()> open_sign_in;
    std::function<void()> open_request_access;
    std::function<void()> open_diagnostics;
    // Uploads a support bundle; `done` gets a sentence for the person.
    std::function<void(std::function<void(bool ok, const std::string& sentence)> done)> upload_logs;
    std::function<void()> refresh_status;
    std::function<void(const Json& settings)> settings_changed;
    std::function<std::vector<std::string>()> own_log_lines;
};

class DashboardTab : public QWidget {
    Q_OBJECT
  public:
    DashboardTab(TabContext context, QWidget* parent);
    // Ask the service afresh for what this tab shows.
    virtual void refresh() {}
    // A new status answer (null while the service is unreachable).
    virtual void apply_status(const Json& status) { (void)status; }
    // The detail level changed: show or hide the fields it governs.
    virtual void apply_level();

  protected:
    // A push button named for screen readers; disabled with the reason while
    // the service is unreachable.
    QPushButton* action_button(const QString& text, const QString& description);
    // Any other control that acts on the service follows the same rule.
    void track(QWidget* control);
    // Runs `method` and hands the result to `done`; a failure shows its
    // sentence on `panel` when one is given.
    void ask(const std::string& method, const Json& payload, MethodPanel* panel,
             std::function<void(const Json&)> done);
    void set_actions_enabled(bool enabled, const QString& why);
    // "novice", "normal" or "expert".
    std::string level() const;
    // Tables that follow the detail level.
    JsonTableModel* table_model(const texts::Fields& fields);
    TabContext context_;
    std::vector<JsonTableModel*> models_;
    std::vector<QWidget*> actions_;
};

}  // namespace quillmarsh::desktop
