// The Settings tab: the four settings a person may change (start at sign-in,
// notifications, detail level, update channel).
#pragma once

#include "dashboard_tab.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace quillmarsh::desktop {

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

}  // namespace quillmarsh::desktop
