// The Fix buttons under the device checks: one for each failed check that a
// settings page can fix. A click asks the service which page (it answers a
// fixed pane token for the check's signal) and opens that page in this
// session, where this program runs with the person's own rights.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "utils/json.h"

class QHBoxLayout;

namespace quillmarsh::desktop {

class JsonTableModel;
class ServiceLink;

class PostureFixes : public QWidget {
    Q_OBJECT
  public:
    // Follows `checks`: its rows are the get_posture answer's checks.
    PostureFixes(ServiceLink* link, JsonTableModel* checks, QWidget* parent);
    const std::vector<QPushButton*>& buttons() const { return buttons_; }
    QLabel* note() const { return note_; }

  private:
    void rebuild();
    void fix(const std::string& signal, const QString& label);

    ServiceLink* link_;
    JsonTableModel* checks_;
    QHBoxLayout* row_;
    QLabel* note_;
    std::vector<QPushButton*> buttons_;
};

// What the service's open_os_setting answer becomes once this session has
// acted on it (the panel started, or why not).
Json open_in_this_session(const Json& service_answer);

}  // namespace quillmarsh::desktop
