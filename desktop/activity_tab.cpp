/*
 * Shows the service's recent connections in a table, with a one-line summary above it. The
 * constructor builds the widgets and shows a notice; refresh(), also run by the button, asks for
 * the flows and either fills the table and summary or puts a notice in the panel.
 */
#include "activity_tab.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

ActivityTab::ActivityTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    summary_ = value_label("Summary", this);
    layout->addWidget(summary_);
    // The model has to exist before make_table() takes it; refresh() later changes the rows
    // through the same pointer.
    flows_ = table_model(texts::activity_columns());
    panel_ = new MethodPanel(make_table(flows_, "Recent connections", this), "Activity", this);
    layout->addWidget(panel_, 1);
    auto* again = action_button("&Refresh", "Show the latest connections");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, &ActivityTab::refresh);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

void ActivityTab::refresh() {
    ask("get_flows", Json::object(), panel_, [this](const Json& answer) {
        // The service's own sentence when it could not read the table.
        if (answer.is_object() && field(answer, "available") == Json(false) &&
            field(answer, "reason").is_string()) {
            panel_->show_notice(field(answer, "reason").get<std::string>());
            return;
        }
        // The list may come under "events" in an object or as the whole answer.
        const Json events = answer.is_object() ? field(answer, "events") : answer;
        // Returning here leaves the rows and summary from the last good answer unchanged.
        if (!events.is_array()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        flows_->set_rows(events);
        const Json summary = field(answer, "summary");
        QStringList parts;
        // Adds a part only for a whole number. Counts of 1 and 3 give "1 connection, 3 programs
        // waiting for connections".
        auto count = [&](const char* key, const char* one, const char* many) {
            const Json n = field(summary, key);
            if (!n.is_number_integer()) return;
            const long long v = n.get<long long>();
            parts << qs(texts::value_text(n)) + " " + (v == 1 ? one : many);
        };
        count("connections", "connection", "connections");
        count("listening", "program waiting for connections", "programs waiting for connections");
        const Json omitted = field(answer, "omitted");
        QString line = parts.join(", ");
        if (!line.isEmpty()) line += ".";
        // The added sentences begin with a space; if no counts came before them, trimmed() removes
        // it below.
        if (omitted.is_number_integer() && omitted.get<long long>() > 0)
            line += " The " + qs(texts::value_text(omitted)) + " oldest aren't listed.";
        const Json notice = field(answer, "reporting_notice");
        if (notice.is_string()) line += " " + qs(notice.get<std::string>());
        summary_->setText(line.trimmed());
        // An empty list is a valid answer: the rows and summary are updated first, then the notice
        // is shown.
        if (events.empty()) panel_->show_notice("No connections were seen recently.");
    });
}

}  // namespace quillmarsh::desktop
