// The My Access tab: the apps this person may reach, the site each goes
// through, and the way to ask for more.
#pragma once

#include "dashboard_tab.h"

class QLabel;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
