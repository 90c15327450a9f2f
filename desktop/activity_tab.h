// The Activity tab: this device's recent connections, each with the program
// behind it.
#pragma once

#include "dashboard_tab.h"

class QLabel;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
