// The base of every tab, and the tabs about the connection itself: Status,
// Network and Protection.
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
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

DashboardTab::DashboardTab(TabContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    connect(context_.link, &ServiceLink::online_changed, this, [this](bool online) {
        set_actions_enabled(online, qs(ipc::contract::UNREADABLE_MESSAGE));
        if (online) refresh();
    });
}

QPushButton* DashboardTab::action_button(const QString& text, const QString& description) {
    auto* button = new QPushButton(text, this);
    QString name = text;
    name.remove('&');
    describe(button, name, description);
    track(button);
    return button;
}

void DashboardTab::track(QWidget* control) {
    control->setProperty("qm_description", control->accessibleDescription());
    actions_.push_back(control);
    if (!context_.link->online()) {
        control->setEnabled(false);
        control->setToolTip(qs(ipc::contract::UNREADABLE_MESSAGE));
        control->setAccessibleDescription(qs(ipc::contract::UNREADABLE_MESSAGE));
    }
}

void DashboardTab::set_actions_enabled(bool enabled, const QString& why) {
    for (QWidget* widget : actions_) {
        widget->setEnabled(enabled);
        const QString description = widget->property("qm_description").toString();
        widget->setToolTip(enabled ? description : why);
        widget->setAccessibleDescription(enabled ? description : why);
    }
}

void DashboardTab::ask(const std::string& method, const Json& payload, MethodPanel* panel,
                       std::function<void(const Json&)> done) {
    context_.link->call(method, payload, this, [panel, done](const CallResult& result) {
        if (!result.ok()) {
            if (panel) panel->show_notice(result.sentence);
            return;
        }
        if (panel) panel->show_content();
        done(result.value);
    });
}

// ---- Status ----------------------------------------------------------------

StatusTab::StatusTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    headline_ = plain_label({}, this);
    headline_->setObjectName("headline");
    QFont big = headline_->font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    headline_->setFont(big);
    describe(headline_, "Protection state");
    reason_ = plain_label({}, this);
    describe(reason_, "Why");
    layout->addWidget(headline_);
    layout->addWidget(reason_);

    auto* buttons = new QHBoxLayout;
    connect_ = action_button("&Connect", "Connect to your organisation's firewall");
    disconnect_ = action_button("&Disconnect", "End the connection to your firewall");
    pause_for_ = new QComboBox(this);
    pause_for_->addItem("15 minutes", 15 * 60);
    pause_for_->addItem("1 hour", 3600);
    pause_for_->addItem("4 hours", 4 * 3600);
    describe(pause_for_, "Pause for", "How long to pause protection");
    track(pause_for_);
    pause_ = action_button("&Pause", "Pause protection for the chosen time");
    buttons->addWidget(connect_);
    buttons->addWidget(disconnect_);
    buttons->addWidget(pause_for_);
    buttons->addWidget(pause_);
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* facts = new QFormLayout;
    site_ = plain_label({}, this);
    describe(site_, "Site");
    mode_ = plain_label({}, this);
    describe(mode_, "Tunnel mode");
    kill_switch_ = plain_label({}, this);
    describe(kill_switch_, "Kill switch");
    facts->addRow("Site:", site_);
    facts->addRow("Traffic:", mode_);
    facts->addRow("Kill switch:", kill_switch_);
    layout->addLayout(facts);

    auto* account = new QHBoxLayout;
    sign_in_ = plain_label({}, this);
    describe(sign_in_, "Sign-in state");
    sign_in_button_ = action_button("Sign &in\u2026", "Sign in with your work account");
    sign_out_button_ = action_button("Sign &out", "End your sign-in on this device");
    account->addWidget(sign_in_, 1);
    account->addWidget(sign_in_button_);
    account->addWidget(sign_out_button_);
    layout->addLayout(account);

    notices_ = plain_label({}, this);
    describe(notices_, "Notices");
    layout->addWidget(notices_);

    checks_ = new JsonTableModel(
        {{"label", "Check"}, {"status", "Result"}, {"required", "Required"}}, this);
    auto* table = make_table(checks_, "Device checks", this);
    checks_panel_ = new MethodPanel(table, "Device checks", this);
    layout->addWidget(checks_panel_, 1);
    auto* fix = action_button("&Fix my problem\u2026", "Run the self-check and see what to do");
    layout->addWidget(fix, 0, Qt::AlignLeft);

    connect(connect_, &QPushButton::clicked, this, [this] {
        ask("connect", Json::object(), nullptr, [this](const Json&) {
            if (context_.refresh_status) context_.refresh_status();
        });
        headline_->setText(state_label(TrayState::CONNECTING));
    });
    connect(disconnect_, &QPushButton::clicked, this, [this] {
        ask("disconnect", Json::object(), nullptr, [this](const Json&) {
            if (context_.refresh_status) context_.refresh_status();
        });
    });
    connect(pause_, &QPushButton::clicked, this, [this] {
        ask("disconnect", Json{{"pause_seconds", pause_for_->currentData().toInt()}}, nullptr,
            [this](const Json&) {
                if (context_.refresh_status) context_.refresh_status();
            });
    });
    connect(sign_in_button_, &QPushButton::clicked, this, [this] {
        if (context_.open_sign_in) context_.open_sign_in();
    });
    connect(sign_out_button_, &QPushButton::clicked, this, [this] {
        ask("sign_out", Json::object(), nullptr, [this](const Json&) {
            if (context_.refresh_status) context_.refresh_status();
        });
    });
    connect(fix, &QPushButton::clicked, this, [this] {
        if (context_.open_diagnostics) context_.open_diagnostics();
    });
    apply_status(Json());
}

void StatusTab::apply_status(const Json& status) {
    if (!status.is_object()) {
        const QString sentence = qs(ipc::contract::UNREADABLE_MESSAGE);
        headline_->setText(state_label(TrayState::OFFLINE));
        reason_->setText(sentence);
        for (QLabel* label : {site_, mode_, kill_switch_, sign_in_}) label->setText(sentence);
        notices_->clear();
        checks_panel_->show_notice(ipc::contract::UNREADABLE_MESSAGE);
        return;
    }
    const TrayState state = tray_state_for(status, false);
    headline_->setText(state_label(state));
    reason_->setText(qs(display_text(field(status, "reason"), "")));
    site_->setText(qs(display_text(field(status, "site_name"), "none")));
    const std::string mode = display_text(field(status, "tunnel_mode"), "");
    mode_->setText(mode == "full" ? "Everything goes through your firewall"
                   : mode.empty() ? "Not known"
                                  : "Only work traffic goes through your firewall");
    const Json ks = field(status, "kill_switch");
    if (ks.is_object()) {
        const bool engaged = flag_of(ks, "engaged");
        std::string text = engaged ? "On \u2014 blocking work traffic" : "Off";
        text += " (" + display_text(field(ks, "state"), "unknown") + ")";
        kill_switch_->setText(qs(text));
    } else {
        kill_switch_->setText("Not known");
    }
    const Json sign_in = field(status, "sign_in");
    const std::string sign_state = display_text(field(sign_in, "state"), "unknown");
    // signed_out and unknown are different facts and must never read alike.
    QString sign_text;
    if (sign_state == "signed_in") {
        sign_text = "Signed in as " + qs(display_text(field(sign_in, "principal"), "you"));
    } else if (sign_state == "signed_out") {
        sign_text = "You're signed out.";
    } else if (sign_state == "waiting") {
        sign_text = "Waiting for you to finish signing in\u2026";
    } else if (sign_state == "denied" || sign_state == "expired") {
        sign_text =
            "Sign-in didn't complete: " + qs(display_text(field(sign_in, "reason"), sign_state));
    } else {
        sign_text = "We couldn't tell whether you're signed in.";
    }
    sign_in_->setText(sign_text);
    const bool enrolled = flag_of(status, "enrolled");
    sign_in_button_->setVisible(enrolled && sign_state != "signed_in");
    sign_out_button_->setVisible(enrolled &&
                                 (sign_state == "signed_in" || sign_state == "waiting"));
    connect_->setVisible(state != TrayState::CONNECTED);
    disconnect_->setVisible(state == TrayState::CONNECTED || state == TrayState::PAUSED);

    QStringList notes;
    for (const char* key : {"debug_logging_notice", "flow_reporting_notice", "paused_until_text"}) {
        const Json note = field(status, key);
        if (note.is_string() && !note.get<std::string>().empty()) {
            notes << (std::string_view(key) == "paused_until_text"
                          ? "Paused until " + qs(note.get<std::string>())
                          : qs(note.get<std::string>()));
        }
    }
    if (flag_of(status, "dry_run"))
        notes << "Practice mode: this service changes nothing on the device.";
    notices_->setText(notes.join("\n"));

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
    auto* layout = new QVBoxLayout(this);
    auto* content = new QWidget(this);
    form_ = new QFormLayout(content);
    panel_ = new MethodPanel(content, "Network", this);
    layout->addWidget(panel_, 1);
    auto* again = action_button("&Refresh", "Look at the network again");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, &NetworkTab::refresh);
    panel_->show_notice(ipc::contract::unavailable_message("get_network_context"));
}

void NetworkTab::refresh() {
    ask("get_network_context", Json::object(), panel_,
        [this](const Json& answer) { fill_form(form_, answer, {}); });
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
    kill_switch_ =
        new QCheckBox("&Block work traffic while the firewall can't be reached", switches);
    describe(kill_switch_, "Kill switch",
             "Keeps work traffic from leaving in the clear when the tunnel is down");
    track(full_tunnel_);
    track(kill_switch_);
    switch_layout->addWidget(full_tunnel_);
    switch_layout->addWidget(kill_switch_);
    auto* kill_content = new QWidget(switches);
    kill_form_ = new QFormLayout(kill_content);
    kill_panel_ = new MethodPanel(kill_content, "Kill switch state", switches);
    switch_layout->addWidget(kill_panel_);
    layout->addWidget(switches);

    posture_ = new JsonTableModel(
        {{"label", "Check"}, {"status", "Result"}, {"required", "Required"}, {"pane", "Fix in"}},
        this);
    auto* posture_box = new QGroupBox("Device health", this);
    auto* posture_layout = new QVBoxLayout(posture_box);
    posture_panel_ = new MethodPanel(make_table(posture_, "Device health checks", posture_box),
                                     "Device health", posture_box);
    posture_layout->addWidget(posture_panel_);
    posture_layout->addWidget(new PostureFixes(context_.link, posture_, posture_box));
    layout->addWidget(posture_box, 1);

    auto* policy_box = new QGroupBox("Firewall rules on this device", this);
    auto* policy_layout = new QVBoxLayout(policy_box);
    auto* policy_content = new QWidget(policy_box);
    auto* policy_inner = new QVBoxLayout(policy_content);
    policy_summary_ = plain_label({}, policy_content);
    describe(policy_summary_, "Host firewall state");
    rules_ = new JsonTableModel({}, this);
    policy_inner->addWidget(policy_summary_);
    policy_inner->addWidget(make_table(rules_, "Host firewall rules", policy_content));
    policy_panel_ = new MethodPanel(policy_content, "Host firewall", policy_box);
    policy_layout->addWidget(policy_panel_);
    layout->addWidget(policy_box, 1);

    auto* again = action_button("&Check again", "Collect the device checks afresh");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, [this] {
        ask("get_posture", Json{{"refresh", true}}, posture_panel_,
            [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    });

    auto toggle = [this](QCheckBox* box, const char* method) {
        connect(box, &QCheckBox::toggled, this, [this, box, method](bool on) {
            if (updating_) return;
            context_.link->call(method, Json{{"enabled", on}}, this,
                                [this, box](const CallResult& result) {
                                    if (!result.ok()) {
                                        box->setToolTip(qs(result.sentence));
                                        kill_panel_->show_notice(result.sentence);
                                    }
                                    refresh();
                                    if (context_.refresh_status) context_.refresh_status();
                                });
        });
    };
    toggle(full_tunnel_, "set_full_tunnel");
    toggle(kill_switch_, "set_kill_switch");
    for (auto* panel : {kill_panel_, posture_panel_, policy_panel_})
        panel->show_notice(ipc::contract::UNREADABLE_MESSAGE);
    policy_panel_->show_notice(ipc::contract::unavailable_message("get_host_policy"));
}

void ProtectionTab::apply_status(const Json& status) {
    if (!status.is_object()) return;
    updating_ = true;
    full_tunnel_->setChecked(field(status, "tunnel_mode") == "full");
    updating_ = false;
}

void ProtectionTab::refresh() {
    ask("get_kill_switch", Json::object(), kill_panel_, [this](const Json& answer) {
        fill_form(kill_form_, answer,
                  {{"state", "State"},
                   {"reason", "Why"},
                   {"forced", "Set by your organisation"},
                   {"verified", "Checked on this device"}});
        updating_ = true;
        kill_switch_->setChecked(flag_of(answer, "armed") || flag_of(answer, "engaged"));
        kill_switch_->setEnabled((field(answer, "user_may_disable") != false));
        updating_ = false;
    });
    ask("get_posture", Json::object(), posture_panel_,
        [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    ask("get_host_policy", Json::object(), policy_panel_, [this](const Json& answer) {
        policy_summary_->setText(qs(display_text(field(answer, "reason"), "")));
        rules_->set_rows(field(answer, "rules"));
    });
}

}  // namespace quillmarsh::desktop
