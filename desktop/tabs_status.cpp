// The base of every tab, and the tabs about the connection itself: Status,
// Network and Protection.
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "posture_fix.h"
#include "service_link.h"
#include "status_view.h"
#include "tabs.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

// The link must be set, as it is used here and in track without a check. The constructor reads
// nothing from the service because the derived tab's widgets do not exist yet. Reads start when
// online_changed reports true, or when other code calls refresh, which by then reaches the derived
// override.
DashboardTab::DashboardTab(TabContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    connect(context_.link, &ServiceLink::online_changed, this, [this](bool online) {
        // The sentence is only used when going offline; set_actions_enabled ignores it when the
        // service is back.
        const QString why = qs(context_.link->offline_sentence());
        // Has to come before refresh: it enables every tracked control without exception, and an
        // answer may then lock one again, as ProtectionTab does with kill_switch_ when
        // user_may_disable is false.
        set_actions_enabled(online, why);
        if (online) {
            refresh();
            return;
        }
        // What this tab read before is no longer known to be true: every
        // panel says why instead of showing it as current.
        for (auto* panel : findChildren<MethodPanel*>())
            panel->show_notice(context_.link->offline_sentence());
    });
}

// Tables take the new level at once from the rows they already hold, which also works offline.
// Forms are filled with the level at the time of the answer, so they need the refresh that follows
// or an override that fills them again.
void DashboardTab::apply_level() {
    for (auto* model : models_) model->set_level(level());
    if (context_.link->online()) refresh();
}

std::string DashboardTab::level() const {
    return context_.gate ? context_.gate->level() : std::string("novice");
}

// Registering the model in models_ is what lets apply_level reach it later. A JsonTableModel
// created directly by a tab would stay at the level it was given.
JsonTableModel* DashboardTab::table_model(const texts::Fields& fields) {
    auto* model = new JsonTableModel(fields, this);
    model->set_level(level());
    models_.push_back(model);
    return model;
}

QPushButton* DashboardTab::action_button(const QString& text, const QString& description) {
    auto* button = new QPushButton(text, this);
    // The ampersand marks the keyboard shortcut and should not be read out: "Sign &out" is shown
    // with an underlined letter, while screen readers get "Sign out".
    QString name = text;
    name.remove('&');
    describe(button, name, description);
    track(button);
    return button;
}

// Puts a control under the offline rule. Call it after the accessible description is set, because
// that text is kept here as the one to restore. The pointer stays in actions_, so the control must
// live as long as the tab.
void DashboardTab::track(QWidget* control) {
    control->setProperty("qm_description", control->accessibleDescription());
    actions_.push_back(control);
    // online_changed only reports later changes, so a control created while the service is already
    // unreachable must be disabled here.
    if (!context_.link->online()) {
        control->setEnabled(false);
        control->setToolTip(qs(context_.link->offline_sentence()));
        control->setAccessibleDescription(qs(context_.link->offline_sentence()));
    }
}

// Swaps each tracked control between its own description and the reason it is disabled, in both
// the tooltip and the accessible text. It changes enabled and never visible, so it does not
// interfere with StatusTab, which picks its buttons by visibility.
void DashboardTab::set_actions_enabled(bool enabled, const QString& why) {
    for (QWidget* widget : actions_) {
        widget->setEnabled(enabled);
        const QString description = widget->property("qm_description").toString();
        widget->setToolTip(enabled ? description : why);
        widget->setAccessibleDescription(enabled ? description : why);
    }
}

// On failure `done` is not called, so callers handle only successful answers; with a null panel
// the failure sentence is not shown. The value is passed on as received, so `done` has to check
// its shape.
void DashboardTab::ask(const std::string& method, const Json& payload, MethodPanel* panel,
                       std::function<void(const Json&)> done) {
    context_.link->call(method, payload, this, [panel, done](const CallResult& result) {
        if (!result.ok()) {
            if (panel) panel->show_notice(result.sentence);
            return;
        }
        // Must run before `done`, so that `done` can still replace the content with a notice, for
        // example when a list turns out to be empty.
        if (panel) panel->show_content();
        done(result.value);
    });
}

// ---- Status ----------------------------------------------------------------

namespace {

// A caption for a value, linked to it so that a screen reader names the value
// by its title and the value's own text stays what is read.
long long now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

QLabel* caption_for(const QString& title, QWidget* value, QWidget* parent) {
    auto* caption = new QLabel(title, parent);
    caption->setBuddy(value);
    return caption;
}

}  // namespace

StatusTab::StatusTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    // Every label and button created here is written by apply_status, which is why the constructor
    // calls it last and not earlier.
    auto* layout = new QVBoxLayout(this);
    headline_ = value_label("Protection state", this);
    headline_->setObjectName("headline");
    QFont big = headline_->font();
    // Scales the current font instead of fixing a size, so the headline follows the user's
    // setting: 10 points become 16.
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    headline_->setFont(big);
    reason_ = value_label("Why", this);
    reason_->setObjectName("reason");
    updated_ = value_label("Last updated", this);
    updated_->setObjectName("updated");
    layout->addWidget(headline_);
    layout->addWidget(reason_);
    layout->addWidget(updated_);

    auto* buttons = new QHBoxLayout;
    connect_ = action_button("&Connect", "Connect to your organisation's firewall");
    disconnect_ = action_button("&Disconnect", "End the connection to your firewall");
    pause_for_ = new QComboBox(this);
    // The item data is the length in seconds, 900, 3600 and 14400, and is sent unchanged as
    // pause_seconds.
    pause_for_->addItem("15 minutes", 15 * 60);
    pause_for_->addItem("1 hour", 3600);
    pause_for_->addItem("4 hours", 4 * 3600);
    describe(pause_for_, "Pause for", "How long to pause protection");
    track(pause_for_);
    // The buddy link makes the shortcut in the caption move the focus to the combo box. The
    // caption has no member of its own and is found again through a property of that box.
    auto* pause_caption = new QLabel("Pa&use for:", this);
    pause_caption->setBuddy(pause_for_);
    pause_ = action_button("&Pause", "Pause protection for the chosen time");
    buttons->addWidget(connect_);
    buttons->addWidget(disconnect_);
    buttons->addWidget(pause_caption);
    buttons->addWidget(pause_for_);
    buttons->addWidget(pause_);
    buttons->addStretch();
    layout->addLayout(buttons);
    // The caption goes and comes with the combo box it names.
    pause_for_->setProperty("qm_caption", QVariant::fromValue<QObject*>(pause_caption));

    auto* facts = new QFormLayout;
    site_ = value_label("Site", this);
    mode_ = value_label("Traffic", this);
    kill_switch_ = value_label("Kill switch", this);
    facts->addRow(caption_for("Site:", site_, this), site_);
    facts->addRow(caption_for("Traffic:", mode_, this), mode_);
    facts->addRow(caption_for("Kill switch:", kill_switch_, this), kill_switch_);
    layout->addLayout(facts);
    // What the detail level adds: identifiers and raw figures for experts,
    // and facts that matter only when they hold (a backup site, a quarantine).
    details_ = new QFormLayout;
    layout->addLayout(details_);

    auto* account = new QHBoxLayout;
    sign_in_ = value_label("Sign-in", this);
    sign_in_button_ = action_button("Sign &in\u2026", "Sign in with your work account");
    sign_out_button_ = action_button("Sign &out", "End your sign-in on this device");
    account->addWidget(sign_in_, 1);
    account->addWidget(sign_in_button_);
    account->addWidget(sign_out_button_);
    layout->addLayout(account);

    notices_ = value_label("Notices", this);
    layout->addWidget(notices_);

    checks_ = table_model(texts::posture_columns());
    auto* table = make_table(checks_, "Device checks", this);
    checks_panel_ = new MethodPanel(table, "Device checks", this);
    layout->addWidget(checks_panel_, 1);
    // Works without the service too: then it says what to do about that.
    auto* fix = new QPushButton("&Fix my problem\u2026", this);
    // This button is not passed to track, so it stays enabled when set_actions_enabled turns the
    // others off.
    describe(fix, "Fix my problem", "Run the self-check and see what to do");
    fix->setProperty("qm_local", true);
    layout->addWidget(fix, 0, Qt::AlignLeft);

    // Run after the service accepts a request. The buttons do not change the display for the new
    // state themselves; they ask for a new status answer, and apply_status draws it.
    auto after = [this](const Json&) {
        if (context_.refresh_status) context_.refresh_status();
    };
    connect(connect_, &QPushButton::clicked, this, [this, after] {
        ask("connect", Json::object(), nullptr, after);
        // Gives feedback at once. apply_status always passes false for `connecting`, so without
        // this line the tab would not react to the click until a status answer says so. The next
        // answer overwrites the text.
        headline_->setText(state_label(TrayState::CONNECTING));
    });
    connect(disconnect_, &QPushButton::clicked, this,
            [this, after] { ask("disconnect", Json::object(), nullptr, after); });
    // A pause is a disconnect with a duration: choosing "1 hour" sends pause_seconds 3600, while
    // the Disconnect button sends an empty object.
    connect(pause_, &QPushButton::clicked, this, [this, after] {
        ask("disconnect", Json{{"pause_seconds", pause_for_->currentData().toInt()}}, nullptr,
            after);
    });
    connect(sign_in_button_, &QPushButton::clicked, this, [this] {
        if (context_.open_sign_in) context_.open_sign_in();
    });
    connect(sign_out_button_, &QPushButton::clicked, this,
            [this, after] { ask("sign_out", Json::object(), nullptr, after); });
    connect(fix, &QPushButton::clicked, this, [this] {
        if (context_.open_diagnostics) context_.open_diagnostics();
    });
    // Null is not an object, so this takes the offline branch and the tab starts without claiming
    // any state. In a constructor the virtual call resolves to StatusTab's own version, which is
    // the one wanted.
    apply_status(Json());
}

// This tab has no refresh of its own, so the base call updates only the table model. The rows in
// details_ also depend on the level and are rebuilt from the last status kept in last_.
void StatusTab::apply_level() {
    DashboardTab::apply_level();
    apply_status(last_);
}

// Redraws the whole tab from one answer. Anything that is not an object takes the offline branch
// and returns early; otherwise the enrolment, sign-in and tray states are worked out first and
// every text and button follows from them.
void StatusTab::apply_status(const Json& status) {
    // The combo box, its caption and the Pause button are useless without each other, so they are
    // shown and hidden together.
    auto show_pause = [this](bool on) {
        pause_for_->setVisible(on);
        pause_->setVisible(on);
        if (auto* caption =
                qobject_cast<QWidget*>(pause_for_->property("qm_caption").value<QObject*>()))
            caption->setVisible(on);
    };
    if (!status.is_object()) {
        // Offline: say why and how old what we knew is, and show no state
        // as if it were current.
        const std::string sentence = context_.link->offline_sentence();
        headline_->setText(qs(context_.link->offline_headline()));
        reason_->setText(qs(sentence));
        reason_->setVisible(true);
        // last_seen_ms_ is written only in the online branch, so here it still holds the time of
        // the last real answer.
        updated_->setText(qs(texts::last_updated_text(last_seen_ms_, now_ms())));
        updated_->setVisible(true);
        for (QLabel* label : {site_, mode_, kill_switch_, sign_in_})
            label->setText("Not known while the service can't be reached");
        while (details_->rowCount() > 0) details_->removeRow(0);
        notices_->clear();
        // With the state unknown, none of these buttons can be offered as the right next step.
        // "Fix my problem" is not in the list and remains as the way forward.
        for (QWidget* w : std::initializer_list<QWidget*>{connect_, disconnect_, sign_in_button_,
                                                          sign_out_button_})
            w->setVisible(false);
        show_pause(false);
        checks_panel_->show_notice(sentence);
        return;
    }
    // Kept so that apply_level can redraw without asking the service again.
    last_ = status;
    last_seen_ms_ = now_ms();
    updated_->clear();
    updated_->setVisible(false);
    const TrayState state = tray_state_for(status, false);
    const Json sign_in = field(status, "sign_in");
    // If "sign_in" is missing, field returns null for it and for its "state", and the placeholder
    // "unknown" leads to the last branch of the sign-in text below.
    const std::string sign_state = display_text(field(sign_in, "state"), "unknown");
    const bool enrolled = flag_of(status, "enrolled");
    headline_->setText(state_label(state));
    // Later checks take precedence. A device that is not set up replaces whatever reason the
    // service gave, while the signed-out hint only fills an empty reason: an enrolled, signed-out
    // device with its own reason keeps that reason.
    std::string reason = display_text(field(status, "reason"), "");
    if (!enrolled) reason = "This device isn't set up yet. The set-up window walks you through it.";
    // Connected while signed out: the device's connection holds, but the
    // apps that need a person's sign-in do not work; say both.
    if (enrolled && sign_state == "signed_out" && reason.empty())
        reason = "You're signed out: sign in again to reach your work apps.";
    reason_->setText(qs(reason));
    // An empty label would still take up space in the layout, so it is hidden when there is
    // nothing to explain.
    reason_->setVisible(!reason.empty());
    site_->setText(qs(display_text(field(status, "site_name"), "No site yet")));
    mode_->setText(qs(texts::tunnel_mode_text(field(status, "tunnel_mode"))));
    // A missing "kill_switch" needs no check here: field accepts null and gives null back, so the
    // sentence is chosen from a null state.
    const Json ks = field(status, "kill_switch");
    kill_switch_->setText(qs(texts::kill_switch_sentence(field(ks, "state"))));

    fill_form(details_, status, texts::status_fields(), level());

    // signed_out and unknown are different facts and must never read alike.
    QString sign_text;
    // Enrolment is tested first, so a device that is not set up never shows a sign-in state,
    // whatever the service sends for it.
    if (!enrolled) {
        sign_text = "Not signed in: the device isn't set up yet.";
    } else if (sign_state == "signed_in") {
        sign_text = "Signed in as " + qs(display_text(field(sign_in, "principal"), "you"));
    } else if (sign_state == "signed_out") {
        sign_text = "You're signed out.";
    } else if (sign_state == "waiting") {
        sign_text = "Waiting for you to finish signing in\u2026";
    } else if (sign_state == "denied" || sign_state == "expired") {
        // The service's reason is appended as it is, without an added full stop; with no reason
        // the sentence closes itself as "Sign-in didn't complete."
        const std::string why = display_text(field(sign_in, "reason"), "");
        sign_text = "Sign-in didn't complete" + (why.empty() ? QString(".") : ": " + qs(why));
    } else {
        sign_text = "We couldn't tell whether you're signed in.";
    }
    sign_in_->setText(sign_text);
    // Offered for every state except signed_in, including unknown and the failed ones. While
    // waiting, both buttons show, so the person can start again or give up.
    sign_in_button_->setVisible(enrolled && sign_state != "signed_in");
    sign_out_button_->setVisible(enrolled &&
                                 (sign_state == "signed_in" || sign_state == "waiting"));
    // One way forward per state: Connect, Resume, or Disconnect and Pause.
    const bool paused = state == TrayState::PAUSED;
    // One button serves both cases, and both send "connect". The accessible name must change along
    // with the text, because action_button set it explicitly and it would otherwise still say
    // "Connect" while paused.
    connect_->setText(paused ? "&Resume" : "&Connect");
    connect_->setAccessibleName(paused ? "Resume" : "Connect");
    // A blocked device can try to connect again. Disconnect is also offered while connecting, to
    // call the attempt off, but pausing needs an established connection.
    connect_->setVisible(
        enrolled && (state == TrayState::DISCONNECTED || paused || state == TrayState::BLOCKED));
    disconnect_->setVisible(state == TrayState::CONNECTED || state == TrayState::CONNECTING);
    show_pause(state == TrayState::CONNECTED);

    QStringList notes;
    // The notes are optional, and anything but a non-empty string is skipped. The first two are
    // full sentences from the service; paused_until_text is only a time, so "14:30" becomes
    // "Paused until 14:30."
    for (const char* key : {"debug_logging_notice", "flow_reporting_notice", "paused_until_text"}) {
        const Json note = field(status, key);
        if (note.is_string() && !note.get<std::string>().empty()) {
            // The key is a plain char pointer, so it is wrapped in a string_view to compare
            // characters; == on two pointers would compare addresses.
            notes << (std::string_view(key) == "paused_until_text"
                          ? "Paused until " + qs(note.get<std::string>()) + "."
                          : qs(note.get<std::string>()));
        }
    }
    if (flag_of(status, "dry_run"))
        notes << "Practice mode: this service changes nothing on the device.";
    notices_->setText(notes.join("\n"));

    // A missing list and an empty one mean the same here: there are no results yet, and the notice
    // says when they come. show_content is needed in the other case to remove a notice left from
    // an earlier status.
    const Json checks = field(status, "checks");
    if (checks.is_array() && !checks.empty()) {
        checks_->set_rows(checks);
        checks_panel_->show_content();
    } else {
        checks_panel_->show_notice("Device checks haven't run yet. They run when you connect.");
    }
}

// ---- Network ---------------------------------------------------------------

NetworkTab::NetworkTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    // The form starts without rows; fill_form adds them when an answer arrives. Until then the
    // panel shows a sentence in its place.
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

// The whole answer is kept in last_, so that a change of detail level can show or hide fields
// without waiting for the service.
void NetworkTab::refresh() {
    ask("get_network_context", Json::object(), panel_, [this](const Json& answer) {
        last_ = answer;
        fill_form(form_, answer, texts::network_fields(), level());
    });
}

// Fills the form from the last answer first, so the new level shows immediately and also while
// offline. The base call then asks for fresh data if the service is reachable.
void NetworkTab::apply_level() {
    fill_form(form_, last_, texts::network_fields(), level());
    DashboardTab::apply_level();
}

// ---- Protection ------------------------------------------------------------

ProtectionTab::ProtectionTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);

    auto* switches = new QGroupBox("Your choices", this);
    auto* switch_layout = new QVBoxLayout(switches);
    full_tunnel_ =
        new QCheckBox("Send &all traffic through your firewall (protects this Wi-Fi)", switches);
    describe(full_tunnel_, "Send all traffic through your firewall",
             "When off, only work traffic goes through your firewall");
    kill_switch_ = new QCheckBox("&Block work traffic when the connection drops", switches);
    describe(kill_switch_, "Block work traffic when the connection drops",
             "Keeps work traffic from leaving unprotected while your firewall can't be reached");
    // Both boxes act on the service, so they follow the offline rule. For kill_switch_ that is
    // only half the story: the answer in refresh may lock it even while online.
    track(full_tunnel_);
    track(kill_switch_);
    switch_layout->addWidget(full_tunnel_);
    switch_layout->addWidget(kill_switch_);
    auto* kill_content = new QWidget(switches);
    kill_form_ = new QFormLayout(kill_content);
    kill_form_->setContentsMargins(0, 0, 0, 0);
    kill_panel_ = new MethodPanel(kill_content, "Kill switch state", switches);
    switch_layout->addWidget(kill_panel_);
    layout->addWidget(switches);

    posture_ = table_model(texts::posture_columns());
    auto* posture_box = new QGroupBox("Device health", this);
    auto* posture_layout = new QVBoxLayout(posture_box);
    // The minimum height set below is six default rows plus the header: with rows of 30 pixels and
    // a header of 24 that makes 204.
    auto* posture_table = make_table(posture_, "Device health checks", posture_box);
    // Every check in view: five rows need no scrolling.
    posture_table->setMinimumHeight(posture_table->verticalHeader()->defaultSectionSize() * 6 +
                                    posture_table->horizontalHeader()->sizeHint().height());
    posture_panel_ = new MethodPanel(posture_table, "Device health", posture_box);
    posture_layout->addWidget(posture_panel_);
    // Works on the same model as the table above, so posture_ has to be created first.
    posture_layout->addWidget(new PostureFixes(context_.link, posture_, posture_box));
    layout->addWidget(posture_box, 3);

    auto* policy_box = new QGroupBox("Firewall rules on this device", this);
    auto* policy_layout = new QVBoxLayout(policy_box);
    auto* policy_content = new QWidget(policy_box);
    auto* policy_inner = new QVBoxLayout(policy_content);
    policy_inner->setContentsMargins(0, 0, 0, 0);
    policy_form_ = new QFormLayout;
    rules_ = table_model(texts::host_policy_columns());
    policy_inner->addLayout(policy_form_);
    rules_view_ = make_table(rules_, "Host firewall rules", policy_content);
    policy_inner->addWidget(rules_view_, 1);
    policy_panel_ = new MethodPanel(policy_content, "Host firewall", policy_box);
    policy_layout->addWidget(policy_panel_);
    layout->addWidget(policy_box, 1);

    auto* again = action_button("&Check again", "Collect the device checks afresh");
    layout->addWidget(again, 0, Qt::AlignLeft);
    // Asks for new checks with "refresh" set, while the tab's own refresh sends an empty request.
    // Only the device health part is asked for again; the kill switch and firewall rules stay as
    // they are.
    connect(again, &QPushButton::clicked, this, [this] {
        ask("get_posture", Json{{"refresh", true}}, posture_panel_,
            [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    });

    // Sends a box's new state to the service. It listens to toggled, which Qt also emits when code
    // calls setChecked, so updating_ has to be true around every such call; otherwise showing the
    // service's state would send it straight back as a request.
    auto toggle = [this](QCheckBox* box, const char* method) {
        connect(box, &QCheckBox::toggled, this, [this, box, method](bool on) {
            if (updating_) return;
            context_.link->call(method, Json{{"enabled", on}}, this,
                                [this, box](const CallResult& result) {
                                    if (!result.ok()) {
                                        box->setToolTip(qs(result.sentence));
                                        kill_panel_->show_notice(result.sentence);
                                    }
                                    // The box has already flipped when the request goes out, so
                                    // the real state is read again whether it succeeded or not.
                                    // refresh sets kill_switch_, but full_tunnel_ is set only from
                                    // a status answer, which is why a new status is requested too.
                                    refresh();
                                    if (context_.refresh_status) context_.refresh_status();
                                });
        });
    };
    toggle(full_tunnel_, "set_full_tunnel");
    toggle(kill_switch_, "set_kill_switch");
    for (auto* panel : {kill_panel_, posture_panel_, policy_panel_})
        panel->show_notice(context_.link->offline_sentence());
    policy_panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
}

// Ignores a null status, leaving the box as last shown. Only the exact mode "full" ticks it; any
// other or missing mode clears it.
void ProtectionTab::apply_status(const Json& status) {
    if (!status.is_object()) return;
    // setChecked emits toggled before it returns, so raising the flag just around the call is
    // enough to keep the handler quiet.
    updating_ = true;
    full_tunnel_->setChecked(field(status, "tunnel_mode") == "full");
    updating_ = false;
}

// Makes three independent requests, each with its own panel, so one that fails shows its sentence
// there while the other two still fill in.
void ProtectionTab::refresh() {
    ask("get_kill_switch", Json::object(), kill_panel_, [this](const Json& answer) {
        fill_form(kill_form_, answer, texts::kill_switch_fields(), level());
        updating_ = true;
        // Armed and engaged are separate flags, and either one means the switch is on: armed false
        // with engaged true still ticks the box.
        kill_switch_->setChecked(flag_of(answer, "armed") || flag_of(answer, "engaged"));
        // Only an explicit false locks the box; if the member is missing the person may change it.
        kill_switch_->setEnabled((field(answer, "user_may_disable") != false));
        updating_ = false;
    });
    ask("get_posture", Json::object(), posture_panel_,
        [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    ask("get_host_policy", Json::object(), policy_panel_, [this](const Json& answer) {
        fill_form(policy_form_, answer, texts::host_policy_fields(), level());
        const Json rules = field(answer, "rules");
        // Only the table's visibility changes below, so policy_form_ stays in view, and a later
        // answer that does contain rules brings the table back.
        rules_->set_rows(rules);
        // No rules: the sentence above says so; an empty table would only
        // take the room the device checks need.
        rules_view_->setVisible(rules.is_array() && !rules.empty());
    });
}

}  // namespace quillmarsh::desktop
