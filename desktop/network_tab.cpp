/*
 * Shows the service's description of the current network as a form. refresh() fetches it and keeps
 * the answer, so a change of detail level can redraw the form without asking again.
 */
#include "network_tab.h"

#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

NetworkTab::NetworkTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    auto* content = new QWidget(this);
    form_ = new QFormLayout(content);
    panel_ = new MethodPanel(content, "Network", this);
    layout->addWidget(panel_, 1);
    auto* again = action_button("&Refresh", "Look at the network again");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, &NetworkTab::refresh);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

void NetworkTab::refresh() {
    ask("get_network_context", Json::object(), panel_, [this](const Json& answer) {
        // Kept for apply_level(), which may run long after this answer was handled.
        last_ = answer;
        fill_form(form_, answer, texts::network_fields(), level());
    });
}

// Refills the form from the stored answer at the new level, then lets the base class do its share.
// Before the first answer last_ is a default-built Json, so fill_form() has to accept that too.
void NetworkTab::apply_level() {
    fill_form(form_, last_, texts::network_fields(), level());
    DashboardTab::apply_level();
}

}  // namespace quillmarsh::desktop
