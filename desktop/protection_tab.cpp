/*
 * Shows the two protection switches, the device health checks and the host firewall rules, and
 * sends changed switches to the service. refresh() makes three separate requests, each with its
 * own panel and part of the page, while the full-tunnel box is set from the status in
 * apply_status(). After a switch is changed the state is read again, whether or not the call
 * succeeded. Setting a box from code fires the same signal as a click, so updating_ must be true
 * around such changes or they would be sent back as requests.
 */
#include "protection_tab.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "ipc/contract.h"
#include "posture_fix.h"
#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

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
    auto* posture_table = make_table(posture_, "Device health checks", posture_box);
    // Every check in view: five rows need no scrolling.
    posture_table->setMinimumHeight(posture_table->verticalHeader()->defaultSectionSize() * 6 +
                                    posture_table->horizontalHeader()->sizeHint().height());
    posture_panel_ = new MethodPanel(posture_table, "Device health", posture_box);
    posture_layout->addWidget(posture_panel_);
    // Shares posture_ with the table above, so one set_rows() serves both: the table shows the
    // checks, and the Fix buttons are rebuilt when the model resets.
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
    // Kept as a member because refresh() shows or hides the table with each answer, while the form
    // above it stays.
    rules_view_ = make_table(rules_, "Host firewall rules", policy_content);
    policy_inner->addWidget(rules_view_, 1);
    policy_panel_ = new MethodPanel(policy_content, "Host firewall", policy_box);
    policy_layout->addWidget(policy_panel_);
    layout->addWidget(policy_box, 1);

    auto* again = action_button("&Check again", "Collect the device checks afresh");
    layout->addWidget(again, 0, Qt::AlignLeft);
    connect(again, &QPushButton::clicked, this, [this] {
        // Carries "refresh": true and updates the health checks alone; the request made by
        // refresh() leaves that flag out.
        ask("get_posture", Json{{"refresh", true}}, posture_panel_,
            [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    });

    // Wires one box to one service method. The method name is captured as a bare pointer, so it
    // has to outlive the connection, as the string literals passed below do.
    auto toggle = [this](QCheckBox* box, const char* method) {
        connect(box, &QCheckBox::toggled, this, [this, box, method](bool on) {
            // toggled() also fires for setChecked(), unlike clicked(). This test tells a change
            // made by the person from one made by refresh() or apply_status().
            if (updating_) return;
            context_.link->call(method, Json{{"enabled", on}}, this,
                                [this, box](const CallResult& result) {
                                    // A refusal is shown in the kill switch panel for either box,
                                    // and also stays on the box as its tooltip.
                                    if (!result.ok()) {
                                        box->setToolTip(qs(result.sentence));
                                        kill_panel_->show_notice(result.sentence);
                                    }
                                    // Runs after success and failure alike, so the kill switch box
                                    // returns to what the service reports. refresh() does not
                                    // touch the full-tunnel box; that one changes when
                                    // apply_status() receives a new status.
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

// A status that is not an object leaves the box as it was. Otherwise "full" ticks it and another
// value clears it. setChecked() emits its signal before returning, so raising updating_ just
// around the call is enough.
void ProtectionTab::apply_status(const Json& status) {
    if (!status.is_object()) return;
    updating_ = true;
    full_tunnel_->setChecked(field(status, "tunnel_mode") == "full");
    updating_ = false;
}

void ProtectionTab::refresh() {
    ask("get_kill_switch", Json::object(), kill_panel_, [this](const Json& answer) {
        fill_form(kill_form_, answer, texts::kill_switch_fields(), level());
        updating_ = true;
        // Either flag ticks the box: armed false with engaged true still shows the switch as on.
        kill_switch_->setChecked(flag_of(answer, "armed") || flag_of(answer, "engaged"));
        // Only a literal false locks the box. A null or a value of another type leaves it usable,
        // so the service has to forbid the change explicitly.
        kill_switch_->setEnabled((field(answer, "user_may_disable") != false));
        updating_ = false;
    });
    ask("get_posture", Json::object(), posture_panel_,
        [this](const Json& answer) { posture_->set_rows(field(answer, "checks")); });
    ask("get_host_policy", Json::object(), policy_panel_, [this](const Json& answer) {
        fill_form(policy_form_, answer, texts::host_policy_fields(), level());
        // The model is updated even when the table is about to be hidden, so old rows do not
        // reappear later. A value that is not an array hides the table just as an empty one does,
        // and the next answer with rules brings it back.
        const Json rules = field(answer, "rules");
        rules_->set_rows(rules);
        // No rules: the sentence above says so; an empty table would only
        // take the room the device checks need.
        rules_view_->setVisible(rules.is_array() && !rules.empty());
    });
}

}  // namespace quillmarsh::desktop
