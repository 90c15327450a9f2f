// The tabs around the connection: My Access, Activity, Logs, Settings.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "tabs.h"
#include "texts.h"
#include "ui_kit.h"
#include "utils/constants.h"

namespace quillmarsh::desktop {

// ---- My Access -------------------------------------------------------------

MyAccessTab::MyAccessTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    // The order of set-up matters: value_label, table_model and the panel must exist before
    // refresh can run, because its callback writes to all three.
    auto* layout = new QVBoxLayout(this);
    through_ = value_label("Site your apps go through", this);
    layout->addWidget(through_);
    apps_ = table_model(texts::access_columns());
    panel_ = new MethodPanel(make_table(apps_, "Apps you can reach", this), "My access", this);
    layout->addWidget(panel_, 1);
    auto* row = new QHBoxLayout;
    // Both buttons come from action_button, so they are greyed out with the reason while the
    // service is unreachable. That covers the request button too, although its click only calls a
    // hook of the window.
    auto* again = action_button("&Refresh", "Ask again which apps you can reach");
    auto* request = action_button("&Request access\u2026", "Ask your IT team for access to an app");
    row->addWidget(again);
    row->addWidget(request);
    row->addStretch();
    layout->addLayout(row);
    connect(again, &QPushButton::clicked, this, &MyAccessTab::refresh);
    // The hooks in TabContext may be left unset, and calling an empty std::function throws, so
    // each is tested before use.
    connect(request, &QPushButton::clicked, this, [this] {
        if (context_.open_request_access) context_.open_request_access();
    });
    // Until the first answer arrives the panel shows a sentence instead of an empty table, which
    // could be taken for "you have no apps".
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// The answer may be an object with an "apps" member or the bare array itself. By the time the
// callback runs, ask has already switched the panel to its content, so any notice put up here
// replaces the table and has to come after that switch.
void MyAccessTab::refresh() {
    ask("get_access", Json::object(), panel_, [this](const Json& answer) {
        // A bare array still works further down: field and flag_of return null and false for
        // anything that is not a map, so such an answer simply carries no backup-site note.
        const Json apps = answer.is_object() ? field(answer, "apps") : answer;
        // A wrong shape leaves before set_rows, so the rows of the previous answer stay in the
        // model, hidden behind the notice.
        if (!apps.is_array()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        apps_->set_rows(apps);
        const std::string site = texts::value_text(field(answer, "active_site_name"));
        // Both parts are optional. With no site name but a backup site in use, the line starts
        // with the space of the second sentence, which trimmed() removes below.
        QString line = site.empty() ? QString() : "Your apps go through " + qs(site) + ".";
        if (flag_of(answer, "on_fallback_site"))
            line += " Your usual site can't be reached, so a backup site is in use.";
        through_->setText(line.trimmed());
        // An empty array is a valid answer and not an error, so the model is emptied first and
        // then a sentence explains why there is nothing to see.
        if (apps.empty()) panel_->show_notice("Your organisation hasn't given you any apps yet.");
    });
}

// ---- Activity --------------------------------------------------------------

ActivityTab::ActivityTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    summary_ = value_label("Summary", this);
    layout->addWidget(summary_);
    flows_ = table_model(texts::activity_columns());
    panel_ = new MethodPanel(make_table(flows_, "Recent connections", this), "Activity", this);
    layout->addWidget(panel_, 1);
    auto* again = action_button("&Refresh", "Show the latest connections");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, &ActivityTab::refresh);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// Handles three outcomes in turn: the service says it could not read the connections, the answer
// has no usable list, or there is a list, possibly empty. Only the last one touches the table and
// the summary line.
void ActivityTab::refresh() {
    ask("get_flows", Json::object(), panel_, [this](const Json& answer) {
        // The service's own sentence when it could not read the table.
        if (answer.is_object() && field(answer, "available") == Json(false) &&
            field(answer, "reason").is_string()) {
            panel_->show_notice(field(answer, "reason").get<std::string>());
            return;
        }
        // As in MyAccessTab, the list may be the answer itself or sit under "events". For a bare
        // array the lookups of summary, omitted and reporting_notice below all give null, and the
        // summary line ends up empty.
        const Json events = answer.is_object() ? field(answer, "events") : answer;
        if (!events.is_array()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        flows_->set_rows(events);
        const Json summary = field(answer, "summary");
        QStringList parts;
        // Adds one phrase per count, and nothing when the member is missing or not an integer, so
        // an unknown count is never shown as zero. A count of 1 picks the singular text; 0 and 2
        // both pick the plural.
        auto count = [&](const char* key, const char* one, const char* many) {
            const Json n = field(summary, key);
            if (!n.is_number_integer()) return;
            const long long v = n.get<long long>();
            parts << qs(texts::value_text(n)) + " " + (v == 1 ? one : many);
        };
        count("connections", "connection", "connections");
        count("listening", "program waiting for connections", "programs waiting for connections");
        const Json omitted = field(answer, "omitted");
        // Joins the phrases and closes them with a full stop only if there are some. Counts of 2
        // and 1 with 3 omitted read "2 connections, 1 program waiting for connections. The 3
        // oldest aren't listed." With no counts the line would begin with a space, hence trimmed()
        // at the end.
        QString line = parts.join(", ");
        if (!line.isEmpty()) line += ".";
        if (omitted.is_number_integer() && omitted.get<long long>() > 0)
            line += " The " + qs(texts::value_text(omitted)) + " oldest aren't listed.";
        const Json notice = field(answer, "reporting_notice");
        if (notice.is_string()) line += " " + qs(notice.get<std::string>());
        summary_->setText(line.trimmed());
        // The summary is set before this check, so a reporting notice still reaches the person
        // when no connections are listed.
        if (events.empty()) panel_->show_notice("No connections were seen recently.");
    });
}

// ---- Logs ------------------------------------------------------------------

LogsTab::LogsTab(TabContext context, QWidget* parent) : DashboardTab(std::move(context), parent) {
    // Fills the subsystem box before any signal is connected. Adding the first item moves the
    // current index from -1 to 0, which would otherwise call refresh while tail_, own_ and panel_
    // are still unset.
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    subsystem_ = new QComboBox(this);
    for (auto name : constants::SERVICE_SUBSYSTEMS)
        subsystem_->addItem(qs(texts::log_subsystem_label(name)), qs(std::string(name)));
    describe(subsystem_, "Log to show", "Which part of the service's log to show");
    auto* pick = new QLabel("&Service log:", this);
    pick->setBuddy(subsystem_);
    row->addWidget(pick);
    row->addWidget(subsystem_);
    auto* again = action_button("&Refresh", "Read the log again");
    row->addWidget(again);
    row->addStretch();
    layout->addLayout(row);

    tail_ = new QPlainTextEdit(this);
    tail_->setReadOnly(true);
    tail_->setLineWrapMode(QPlainTextEdit::NoWrap);
    describe(tail_, "Service log lines");
    panel_ = new MethodPanel(tail_, "Service log", this);
    layout->addWidget(panel_, 2);

    auto* own_box = new QGroupBox("This window's own log", this);
    auto* own_layout = new QVBoxLayout(own_box);
    own_ = new QPlainTextEdit(own_box);
    own_->setReadOnly(true);
    own_->setLineWrapMode(QPlainTextEdit::NoWrap);
    describe(own_, "This window's log lines");
    own_layout->addWidget(own_);
    layout->addWidget(own_box, 1);

    auto* bottom = new QHBoxLayout;
    // Built without action_button because it is a check box, so track is called for it further
    // down. That call has to follow describe, since track stores the accessible description it
    // finds at that moment.
    debug_ = new QCheckBox("&Detailed logging", this);
    describe(debug_, "Detailed logging", "Record more detail in the service's logs");
    debug_note_ = value_label("Detailed logging state", this);
    upload_result_ = value_label("Sending logs", this);
    auto* upload = action_button("&Send logs to support", "Upload a scrubbed support bundle");
    bottom->addWidget(debug_);
    bottom->addWidget(debug_note_, 1);
    bottom->addWidget(upload);
    layout->addLayout(bottom);
    layout->addWidget(upload_result_);

    connect(again, &QPushButton::clicked, this, &LogsTab::refresh);
    // Choosing another subsystem reads that log at once, through the same refresh as the button.
    connect(subsystem_, &QComboBox::currentIndexChanged, this, &LogsTab::refresh);
    // The button is disabled while the upload runs so that a second click cannot start another
    // one. The completion callback gives it back.
    connect(upload, &QPushButton::clicked, this, [this, upload] {
        if (!context_.upload_logs) return;
        upload->setEnabled(false);
        upload_result_->setText("Sending your logs to support\u2026");
        // The upload is run by the window's hook and may finish after this tab or its button has
        // been destroyed. QPointer turns null in that case, so the callback checks both before
        // touching them.
        QPointer<LogsTab> self(this);
        QPointer<QPushButton> button(upload);
        context_.upload_logs([self, button](bool, const std::string& sentence) {
            if (!self) return;
            self->upload_result_->setText(qs(sentence));
            // The service may have gone away during the upload. Enabling the button only while
            // online keeps to the rule set_actions_enabled applies to tracked controls.
            if (button) button->setEnabled(self->context_.link->online());
        });
    });
    // Uses clicked, which Qt emits for a person's action but not for setChecked, so setting the
    // box from code would send nothing. The note is cleared on success and carries the service's
    // sentence on failure.
    connect(debug_, &QCheckBox::clicked, this, [this](bool on) {
        context_.link->call("set_debug_logging", Json{{"enabled", on}}, this,
                            [this](const CallResult& result) {
                                debug_note_->setText(result.ok() ? QString() : qs(result.sentence));
                            });
    });
    track(debug_);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// Fills the window's own log first and without the service, so that half still updates while the
// service is down, which is when these lines are most useful.
void LogsTab::refresh() {
    if (context_.own_log_lines) {
        QStringList lines;
        for (const auto& line : context_.own_log_lines()) lines << qs(line);
        own_->setPlainText(lines.join('\n'));
    }
    // The item data holds the service's raw subsystem name and the label is only for reading, so
    // the name is what gets sent. At most 200 lines are asked for.
    ask("get_log_tail",
        Json{{"subsystem", subsystem_->currentData().toString().toStdString()}, {"lines", 200}},
        panel_, [this](const Json& answer) {
            // Each array entry becomes one line, with non-string entries shown as compact JSON. A
            // value that is not an array is shown as a single entry, so a log sent as one string
            // works as well.
            const Json lines = answer.is_object() ? field(answer, "lines") : answer;
            QStringList text;
            if (lines.is_array())
                for (const auto& line : lines) text << qs(display_text(line));
            else
                text << qs(display_text(lines));
            tail_->setPlainText(text.join('\n'));
            // Covers an empty array as well as a single blank entry, such as a log sent as an
            // empty string. The text is set first, so no old lines remain behind the notice.
            if (text.isEmpty() || (text.size() == 1 && text[0].isEmpty()))
                panel_->show_notice("Nothing has been written to this log yet.");
        });
}

// ---- Settings --------------------------------------------------------------

namespace {

// The service's values stay behind the labels, as item data.
QComboBox* choice(const QString& name, const QString& description, std::string_view setting,
                  QWidget* parent) {
    // The visible label can be reworded freely, because value_of and the findData lookup in
    // refresh work on the item data alone. That data must match what the service stores.
    auto* box = new QComboBox(parent);
    for (const auto& c : texts::choices(setting))
        box->addItem(qs(std::string(c.label)), qs(std::string(c.value)));
    describe(box, name, description);
    return box;
}

std::string value_of(const QComboBox* box) {
    return box->currentData().toString().toStdString();
}

}  // namespace

SettingsTab::SettingsTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    auto* content = new QWidget(this);
    auto* form = new QFormLayout(content);
    start_on_login_ = new QCheckBox("Start Quillmarsh when I sign in", content);
    describe(start_on_login_, "Start at sign-in", "Open Quillmarsh in the tray when you sign in");
    notification_ = choice("Notifications", "How often Quillmarsh tells you about changes",
                           "notification_level", content);
    complexity_ = choice("Detail level", "How much technical detail the window shows",
                         "complexity_level", content);
    channel_ =
        choice("Update channel", "Which releases this device installs", "update_channel", content);
    start_note_ = value_label("Start at sign-in", content);
    form->addRow(start_on_login_);
    form->addRow(QString(), start_note_);
    form->addRow("&Notifications:", notification_);
    form->addRow("&Detail level:", complexity_);
    form->addRow("&Update channel:", channel_);
    // Made directly so that its parent is the content widget that the panel swaps for a notice;
    // action_button would parent it to the tab. track still puts it under the offline rule.
    auto* save = new QPushButton("&Save", content);
    describe(save, "Save", "Save these settings");
    track(save);
    result_ = plain_label({}, content);
    describe(result_, "Settings result");
    form->addRow(save, result_);
    panel_ = new MethodPanel(content, "Settings", this);
    layout->addWidget(panel_, 1);

    // Checking and installing live in one place, the About tab; the channel
    // chosen here is what that check asks for.
    auto* pointer =
        plain_label("To check for updates or install one, open the About tab.", content);
    describe(pointer, "Where updates are checked");
    form->addRow(QString(), pointer);

    connect(save, &QPushButton::clicked, this, &SettingsTab::save);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// Copies the service's stored settings into the controls. It also runs after each successful save,
// so the form ends up showing what the service kept, not what was typed.
void SettingsTab::refresh() {
    ask("get_settings", Json::object(), panel_, [this](const Json& answer) {
        if (!answer.is_object()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        start_on_login_->setChecked(flag_of(answer, "start_on_login"));
        // Only an explicit false locks the box. A service that does not send the member leaves it
        // usable, since null differs from false.
        start_on_login_->setEnabled((field(answer, "start_on_login_supported") != false));
        start_note_->setText(qs(texts::value_text(field(answer, "start_on_login_reason"))));
        // findData returns -1 for a value that no item holds, such as a level this window does not
        // know. The box then keeps its current choice instead of going blank.
        auto pick = [&](QComboBox* box, const char* key) {
            const int at = box->findData(qs(display_text(field(answer, key), "")));
            if (at >= 0) box->setCurrentIndex(at);
        };
        pick(notification_, "notification_level");
        pick(complexity_, "complexity_level");
        pick(channel_, "update_channel");
        const Json policy = field(answer, "policy");
        // When policy locks the channel, the disabled box also acts as the signal that save reads
        // to leave the channel out of its request.
        channel_->setEnabled(!(policy.is_object() && flag_of(policy, "update_channel_locked")));
        // Runs after every successful read and not just after a save, so whatever is hooked in
        // here must cope with being told settings that have not changed.
        if (context_.settings_changed) context_.settings_changed(answer);
    });
}

// Sends the values of all controls in one request. Nothing is applied locally: success triggers
// refresh, and that reports the new settings to the window.
void SettingsTab::save() {
    Json wanted{{"start_on_login", start_on_login_->isChecked()},
                {"notification_level", value_of(notification_)},
                {"complexity_level", value_of(complexity_)}};
    // A channel locked by policy is not sent at all, so saving another setting does not ask the
    // service to change something the person may not change.
    if (channel_->isEnabled()) wanted["update_channel"] = value_of(channel_);
    context_.link->call("set_settings", wanted, this, [this](const CallResult& result) {
        result_->setText(result.ok() ? "Saved." : qs(result.sentence));
        if (result.ok()) refresh();
    });
}

}  // namespace quillmarsh::desktop
