/*
 * Lists the apps this person can reach and says which site they go through. refresh() asks the
 * service for the list and puts the answer into apps_, the model behind the table, and into the
 * line above it. Asking for more access is handed to a callback from the context.
 */
#include "my_access_tab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

MyAccessTab::MyAccessTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    through_ = value_label("Site your apps go through", this);
    layout->addWidget(through_);
    apps_ = table_model(texts::access_columns());
    panel_ = new MethodPanel(make_table(apps_, "Apps you can reach", this), "My access", this);
    layout->addWidget(panel_, 1);
    auto* row = new QHBoxLayout;
    auto* again = action_button("&Refresh", "Ask again which apps you can reach");
    auto* request = action_button("&Request access\u2026", "Ask your IT team for access to an app");
    row->addWidget(again);
    row->addWidget(request);
    row->addStretch();
    layout->addLayout(row);
    connect(again, &QPushButton::clicked, this, &MyAccessTab::refresh);
    connect(request, &QPushButton::clicked, this, [this] {
        // The callback may be unset, and calling an empty std::function would throw.
        if (context_.open_request_access) context_.open_request_access();
    });
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

void MyAccessTab::refresh() {
    ask("get_access", Json::object(), panel_, [this](const Json& answer) {
        // Either an object with an "apps" field or the list itself is accepted.
        const Json apps = answer.is_object() ? field(answer, "apps") : answer;
        // Leaving here, before set_rows(), keeps the earlier rows and site line unchanged behind
        // the notice.
        if (!apps.is_array()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        apps_->set_rows(apps);
        const std::string site = texts::value_text(field(answer, "active_site_name"));
        // A site called "North" gives "Your apps go through North." With no site name but the
        // fallback flag set, the second sentence begins with a space, which trimmed() removes;
        // with neither, the label is empty.
        QString line = site.empty() ? QString() : "Your apps go through " + qs(site) + ".";
        if (flag_of(answer, "on_fallback_site"))
            line += " Your usual site can't be reached, so a backup site is in use.";
        through_->setText(line.trimmed());
        // An empty list is a valid answer, so it clears the table first and then gets its own
        // notice instead of the unreadable one.
        if (apps.empty()) panel_->show_notice("Your organisation hasn't given you any apps yet.");
    });
}

}  // namespace quillmarsh::desktop
