// The About tab: version, this device, the components from other parties with their
// licences (full texts on demand, compiled in), the trademark notice, and the
// update check and install.
#pragma once

#include "dashboard_tab.h"

class QDialog;
class QFormLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;

namespace quillmarsh::desktop {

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
    void add_device_and_updates(QVBoxLayout* layout);
    void add_components(QVBoxLayout* layout);
    void add_licence_detail(QWidget* detail);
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
