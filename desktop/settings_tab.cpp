/*
 * Shows the settings the service holds and sends the person's choices back. refresh asks for
 * get_settings and fills the controls from the answer; save sends the controls' state as
 * set_settings and, if that succeeds, refreshes, so the form ends up showing what the service
 * holds and not just what was picked. The enabled state of the channel box links the two: refresh
 * sets it from the policy and save reads it.
 */
#include "settings_tab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

namespace {

// The service's values stay behind the labels, as item data.
QComboBox* choice(const QString& name, const QString& description, std::string_view setting,
                  QWidget* parent) {
    auto* box = new QComboBox(parent);
    // The item data is what refresh looks up and save sends, so a label can be reworded without
    // touching the protocol.
    for (const auto& c : texts::choices(setting))
        box->addItem(qs(std::string(c.label)), qs(std::string(c.value)));
    describe(box, name, description);
    return box;
}

std::string value_of(const QComboBox* box) {
    // With no item selected the data is invalid, and this gives an empty string.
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
    // Nothing has been read yet, and the controls' initial positions must not pass for the
    // person's settings.
    panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

void SettingsTab::refresh() {
    ask("get_settings", Json::object(), panel_, [this](const Json& answer) {
        if (!answer.is_object()) {
            panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
            return;
        }
        start_on_login_->setChecked(flag_of(answer, "start_on_login"));
        // Only an explicit false turns the box off. A missing field reads as null, which differs
        // from false, so the box stays usable when the service says nothing about support.
        start_on_login_->setEnabled((field(answer, "start_on_login_supported") != false));
        start_note_->setText(qs(texts::value_text(field(answer, "start_on_login_reason"))));
        auto pick = [&](QComboBox* box, const char* key) {
            // findData gives -1 for a value that has no item, and the box then keeps its current
            // choice.
            const int at = box->findData(qs(display_text(field(answer, key), "")));
            if (at >= 0) box->setCurrentIndex(at);
        };
        pick(notification_, "notification_level");
        pick(complexity_, "complexity_level");
        pick(channel_, "update_channel");
        const Json policy = field(answer, "policy");
        // Without a policy object the channel counts as unlocked.
        channel_->setEnabled(!(policy.is_object() && flag_of(policy, "update_channel_locked")));
        // The callback is optional, and it gets the whole answer once the controls have been
        // filled.
        if (context_.settings_changed) context_.settings_changed(answer);
    });
}

void SettingsTab::save() {
    Json wanted{{"start_on_login", start_on_login_->isChecked()},
                {"notification_level", value_of(notification_)},
                {"complexity_level", value_of(complexity_)}};
    // A channel locked by policy is left out of the request instead of being sent back unchanged.
    if (channel_->isEnabled()) wanted["update_channel"] = value_of(channel_);
    // Passing the tab as receiver means the lambda is skipped if the tab is gone by the time the
    // answer comes, so it may use the tab's members freely.
    context_.link->call("set_settings", wanted, this, [this](const CallResult& result) {
        result_->setText(result.ok() ? "Saved." : qs(result.sentence));
        if (result.ok()) refresh();
    });
}

}  // namespace quillmarsh::desktop
