// The Logs tab: the tail of one service log, this window's own log, detailed
// logging, and sending the logs to support.
#pragma once

#include "dashboard_tab.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
