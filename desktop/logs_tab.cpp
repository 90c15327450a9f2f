/*
 * Shows the tail of a chosen service log above this window's own log, with a switch for detailed
 * logging and a button that sends the logs to support. The Refresh button and a new choice in the
 * box both lead to refresh(), which reads the own log through a context callback and requests the
 * service log with ask(). The switch and the upload bypass refresh() and report in labels of their
 * own. Answers arrive in callbacks, so the widgets they write to must exist before a request is
 * made.
 */
#include "logs_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"
#include "utils/constants.h"

namespace quillmarsh::desktop {

LogsTab::LogsTab(TabContext context, QWidget* parent) : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    subsystem_ = new QComboBox(this);
    // Each entry shows a readable label but carries the raw subsystem name as its data. refresh()
    // sends that data, so labels can be reworded without changing the request.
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
    // Stretch 2 here against 1 for the own log gives the service log two thirds of the height
    // shared out by stretch.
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
    // Connected after the box is filled: the first addItem() changes the current index, and an
    // earlier connection would have run refresh() before tail_ and own_ were created.
    connect(subsystem_, &QComboBox::currentIndexChanged, this, &LogsTab::refresh);
    connect(upload, &QPushButton::clicked, this, [this, upload] {
        // The callback is optional. Leaving before the button is disabled matters, because nothing
        // would enable it again.
        if (!context_.upload_logs) return;
        upload->setEnabled(false);
        upload_result_->setText("Sending your logs to support\u2026");
        // The upload may finish after the tab has gone, and this callback is not bound to the
        // tab's lifetime. QPointer turns null when its object is destroyed, so a late answer is
        // dropped instead of reaching a deleted widget. The success flag is ignored because the
        // sentence is shown for either outcome. The button is disabled meanwhile so that a second
        // click cannot start another upload.
        QPointer<LogsTab> self(this);
        QPointer<QPushButton> button(upload);
        context_.upload_logs([self, button](bool, const std::string& sentence) {
            if (!self) return;
            self->upload_result_->setText(qs(sentence));
            if (button) button->setEnabled(self->context_.link->online());
        });
    });
    // clicked() fires for the person's own action and not for setChecked(), so setting the box
    // from code sends no request. A successful answer clears the note; a failed one puts its
    // sentence there.
    connect(debug_, &QCheckBox::clicked, this, [this](bool on) {
        context_.link->call("set_debug_logging", Json{{"enabled", on}}, this,
                            [this](const CallResult& result) {
                                debug_note_->setText(result.ok() ? QString() : qs(result.sentence));
                            });
    });
    track(debug_);
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

void LogsTab::refresh() {
    // Done before the request and without the service, so this window's own log is updated even
    // when the service cannot answer. With no callback set, the old text stays.
    if (context_.own_log_lines) {
        QStringList lines;
        for (const auto& line : context_.own_log_lines()) lines << qs(line);
        own_->setPlainText(lines.join('\n'));
    }
    ask("get_log_tail",
        Json{{"subsystem", subsystem_->currentData().toString().toStdString()}, {"lines", 200}},
        panel_, [this](const Json& answer) {
            // Two shapes are accepted: an object with a "lines" field, or the bare value itself.
            // An array gives one row per element, so {"lines": ["a", "b"]} becomes two rows;
            // anything else is shown as one piece of text.
            const Json lines = answer.is_object() ? field(answer, "lines") : answer;
            QStringList text;
            if (lines.is_array())
                for (const auto& line : lines) text << qs(display_text(line));
            else
                text << qs(display_text(lines));
            // The old text is replaced first, so lines of a previously chosen log do not linger
            // under the notice. An empty array leaves no rows and an empty single value leaves one
            // blank row; both count as an empty log.
            tail_->setPlainText(text.join('\n'));
            if (text.isEmpty() || (text.size() == 1 && text[0].isEmpty()))
                panel_->show_notice("Nothing has been written to this log yet.");
        });
}

}  // namespace quillmarsh::desktop
