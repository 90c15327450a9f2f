// The Network tab: the network this device is on, the trust verdict on it and
// how names are resolved.
#pragma once

#include "dashboard_tab.h"

class QFormLayout;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
