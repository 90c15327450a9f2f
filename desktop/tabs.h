// The dashboard's eight tabs, one class each. Each tab asks the service for
// what it shows through the method contract: a method not served yet, an
// unreachable service or a refusal puts the matching sentence where the data
// would be, never an empty list or a default.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "texts.h"
#include "utils/json.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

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

class StatusTab : public DashboardTab {
    Q_OBJECT
  public:
    StatusTab(TabContext context, QWidget* parent);
    void apply_status(const Json& status) override;
    QLabel* headline() const { return headline_; }

  private:
    void apply_level() override;
    QLabel *headline_, *reason_, *site_, *mode_, *kill_switch_, *sign_in_, *notices_, *updated_;
    QPushButton *connect_, *disconnect_, *pause_, *sign_in_button_, *sign_out_button_;
    QComboBox* pause_for_;
    MethodPanel* checks_panel_;
    JsonTableModel* checks_;
    QFormLayout* details_;
    Json last_;
    long long last_seen_ms_ = 0;
};

class MyAccessTab : public DashboardTab {
    Q_OBJECT
  public:
    MyAccessTab(TabContext context, QWidget* parent);
    void refresh() override;

  private:
    MethodPanel* panel_;
    JsonTableModel* apps_;
    QLabel* through_;
};

class ActivityTab : public DashboardTab {
    Q_OBJECT
  public:
    ActivityTab(TabContext context, QWidget* parent);
    void refresh() override;

  private:
    MethodPanel* panel_;
    JsonTableModel* flows_;
    QLabel* summary_;
};

class NetworkTab : public DashboardTab {
    Q_OBJECT
  public:
    NetworkTab(TabContext context, QWidget* parent);
    void refresh() override;

  private:
    void apply_level() override;
    MethodPanel* panel_;
    QFormLayout* form_;
    Json last_;
};

class ProtectionTab : public DashboardTab {
    Q_OBJECT
  public:
    ProtectionTab(TabContext context, QWidget* parent);
    void refresh() override;
    void apply_status(const Json& status) override;

  private:
    MethodPanel *kill_panel_, *posture_panel_, *policy_panel_;
    QFormLayout* kill_form_;
    QCheckBox *kill_switch_, *full_tunnel_;
    JsonTableModel *posture_, *rules_;
    QFormLayout* policy_form_;
    QWidget* rules_view_;
    bool updating_ = false;
};

class LogsTab : public DashboardTab {
    Q_OBJECT
  public:
    LogsTab(TabContext context, QWidget* parent);
    void refresh() override;

  private:
    QComboBox* subsystem_;
    MethodPanel* panel_;
    QPlainTextEdit *tail_, *own_;
    QCheckBox* debug_;
    QLabel *debug_note_, *upload_result_;
};

class SettingsTab : public DashboardTab {
    Q_OBJECT
  public:
    SettingsTab(TabContext context, QWidget* parent);
    void refresh() override;

  private:
    void save();
    MethodPanel* panel_;
    QCheckBox* start_on_login_;
    QComboBox *notification_, *complexity_, *channel_;
    QLabel *result_, *start_note_;
};

// Version, this device, the components from other parties with their
// licences (full texts on demand, compiled in), the trademark notice, and the
// update check and install.
class AboutTab : public DashboardTab {
    Q_OBJECT
  public:
    AboutTab(TabContext context, QWidget* parent);
    void refresh() override;

    QTreeWidget* components() const { return components_; }
    QPushButton* show_text_button() const { return show_text_; }
    QPlainTextEdit* licence_text() const { return text_; }
    QLabel* licence_header() const { return header_; }
    QPushButton* check_button() const { return check_; }
    QPushButton* install_button() const { return install_; }
    QLabel* update_result() const { return update_result_; }

  private:
    void show_component();
    void show_licence_text();
    void check_for_update();
    void apply_update();
    MethodPanel* panel_;
    QFormLayout* form_;
    QTreeWidget* components_;
    QLabel *header_, *details_, *update_result_;
    QPushButton *show_text_, *check_, *install_;
    QDialog* text_dialog_;
    QPlainTextEdit* text_;
    std::string offered_version_;
};

}  // namespace quillmarsh::desktop
