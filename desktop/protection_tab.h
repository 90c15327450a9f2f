// The Protection tab: the person's own switches (full tunnel, kill switch)
// with the kill switch's state, the device health checks with their fixes,
// and the host firewall rules the organisation has sent.
#pragma once

#include "dashboard_tab.h"

class QCheckBox;
class QFormLayout;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
