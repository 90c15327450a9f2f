/*
 * Builds the tab's widgets once and afterwards redraws them from each status handed to
 * apply_status. A status that is not an object means the service can't be reached and leads to
 * show_offline; an object is stamped with the time, reduced to a TrayState, and spread over
 * headline, facts, account line, buttons, notices and checks. The buttons do not work out the new
 * state themselves: they send a request and then ask for a fresh status through refresh_after, and
 * the view follows from that.
 */
#include "status_tab.h"

#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "service_link.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {

namespace {

long long now_ms() {
    return QDateTime::currentMSecsSinceEpoch();
}

// A caption for a value, linked to it so that a screen reader names the value
// by its title and the value's own text stays what is read.
QLabel* caption_for(const QString& title, QWidget* value, QWidget* parent) {
    auto* caption = new QLabel(title, parent);
    // The buddy also receives the focus when the title carries a shortcut letter.
    caption->setBuddy(value);
    return caption;
}

// signed_out and unknown are different facts and must never read alike.
QString sign_in_sentence(bool enrolled, const std::string& sign_state, const Json& sign_in) {
    // Enrolment is checked first, so a sign-in state that comes with a device not yet set up is
    // not shown.
    if (!enrolled) return "Not signed in: the device isn't set up yet.";
    if (sign_state == "signed_in")
        return "Signed in as " + qs(display_text(field(sign_in, "principal"), "you"));
    if (sign_state == "signed_out") return "You're signed out.";
    if (sign_state == "waiting") return "Waiting for you to finish signing in\u2026";
    if (sign_state == "denied" || sign_state == "expired") {
        // With the reason "request timed out" the line reads "Sign-in didn't complete: request
        // timed out"; without one it ends in a full stop.
        const std::string why = display_text(field(sign_in, "reason"), "");
        return "Sign-in didn't complete" + (why.empty() ? QString(".") : ": " + qs(why));
    }
    // Reached for "unknown", which apply_status also puts in for a missing state, and for words
    // this window does not know.
    return "We couldn't tell whether you're signed in.";
}

QString notices_text(const Json& status) {
    QStringList notes;
    // One line per notice, in this order; a missing, empty or non-string value is skipped. The
    // first two are shown as sent, while the last is only a time and gets its words here: "14:30"
    // becomes "Paused until 14:30."
    for (const char* key : {"debug_logging_notice", "flow_reporting_notice", "paused_until_text"}) {
        const Json note = field(status, key);
        if (note.is_string() && !note.get<std::string>().empty()) {
            notes << (std::string_view(key) == "paused_until_text"
                          ? "Paused until " + qs(note.get<std::string>()) + "."
                          : qs(note.get<std::string>()));
        }
    }
    if (flag_of(status, "dry_run"))
        notes << "Practice mode: this service changes nothing on the device.";
    return notes.join("\n");
}

}  // namespace

// The widgets are made in reading order, which is also the keyboard's and a
// screen reader's order.
StatusTab::StatusTab(TabContext context, QWidget* parent)
    : DashboardTab(std::move(context), parent) {
    auto* layout = new QVBoxLayout(this);
    add_headline(layout);
    add_actions(layout);
    add_facts(layout);
    add_account(layout);
    notices_ = value_label("Notices", this);
    layout->addWidget(notices_);
    add_checks(layout);
    // A null status puts the tab into its offline look until a real one arrives. It touches
    // widgets from all the steps above, so it has to come last, and it needs context_.link to be
    // set.
    apply_status(Json());
}

void StatusTab::add_headline(QVBoxLayout* layout) {
    headline_ = value_label("Protection state", this);
    headline_->setObjectName("headline");
    QFont big = headline_->font();
    // Scaled from the current font and not fixed: 10 points become 16, and a larger system font
    // keeps its proportion.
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
}

void StatusTab::add_actions(QVBoxLayout* layout) {
    auto* buttons = new QHBoxLayout;
    connect_ = action_button("&Connect", "Connect to your organisation's firewall");
    disconnect_ = action_button("&Disconnect", "End the connection to your firewall");
    pause_for_ = new QComboBox(this);
    // The item data is the length in seconds, which is what the request carries: "15 minutes"
    // sends 900.
    pause_for_->addItem("15 minutes", 15 * 60);
    pause_for_->addItem("1 hour", 3600);
    pause_for_->addItem("4 hours", 4 * 3600);
    describe(pause_for_, "Pause for", "How long to pause protection");
    track(pause_for_);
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

    connect(connect_, &QPushButton::clicked, this, [this] {
        ask("connect", Json::object(), nullptr, refresh_after());
        // Shown straight after the request is made, to acknowledge the click. It is provisional:
        // the next apply_status overwrites it.
        headline_->setText(state_label(TrayState::CONNECTING));
    });
    connect(disconnect_, &QPushButton::clicked, this,
            [this] { ask("disconnect", Json::object(), nullptr, refresh_after()); });
    connect(pause_, &QPushButton::clicked, this, [this] {
        // A pause is a disconnect that carries a length; without pause_seconds the same method
        // simply ends the connection.
        ask("disconnect", Json{{"pause_seconds", pause_for_->currentData().toInt()}}, nullptr,
            refresh_after());
    });
}

void StatusTab::add_facts(QVBoxLayout* layout) {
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
}

void StatusTab::add_account(QVBoxLayout* layout) {
    auto* account = new QHBoxLayout;
    sign_in_ = value_label("Sign-in", this);
    sign_in_button_ = action_button("Sign &in\u2026", "Sign in with your work account");
    sign_out_button_ = action_button("Sign &out", "End your sign-in on this device");
    account->addWidget(sign_in_, 1);
    account->addWidget(sign_in_button_);
    account->addWidget(sign_out_button_);
    layout->addLayout(account);
    connect(sign_in_button_, &QPushButton::clicked, this, [this] {
        // The callbacks in the context are optional, so a tab built without this one has a button
        // that does nothing.
        if (context_.open_sign_in) context_.open_sign_in();
    });
    connect(sign_out_button_, &QPushButton::clicked, this,
            [this] { ask("sign_out", Json::object(), nullptr, refresh_after()); });
}

void StatusTab::add_checks(QVBoxLayout* layout) {
    checks_ = table_model(texts::posture_columns());
    auto* table = make_table(checks_, "Device checks", this);
    checks_panel_ = new MethodPanel(table, "Device checks", this);
    layout->addWidget(checks_panel_, 1);
    // Works without the service too: then it says what to do about that.
    auto* fix = new QPushButton("&Fix my problem\u2026", this);
    describe(fix, "Fix my problem", "Run the self-check and see what to do");
    fix->setProperty("qm_local", true);
    layout->addWidget(fix, 0, Qt::AlignLeft);
    connect(fix, &QPushButton::clicked, this, [this] {
        if (context_.open_diagnostics) context_.open_diagnostics();
    });
}

std::function<void(const Json&)> StatusTab::refresh_after() {
    // The action's own answer is ignored, so the view has one source, the status, and does not
    // have to understand each method's result.
    return [this](const Json&) {
        if (context_.refresh_status) context_.refresh_status();
    };
}

void StatusTab::apply_level() {
    DashboardTab::apply_level();
    apply_status(last_);
}

void StatusTab::show_pause(bool on) {
    pause_for_->setVisible(on);
    pause_->setVisible(on);
    // The caption has no member of its own and is found through the property set in add_actions.
    // If the property were missing the cast would give null and the caption would be left alone.
    if (auto* caption =
            qobject_cast<QWidget*>(pause_for_->property("qm_caption").value<QObject*>()))
        caption->setVisible(on);
}

// Offline: say why and how old what we knew is, and show no state as if it
// were current.
void StatusTab::show_offline() {
    const std::string sentence = context_.link->offline_sentence();
    headline_->setText(qs(context_.link->offline_headline()));
    reason_->setText(qs(sentence));
    reason_->setVisible(true);
    // last_seen_ms_ is set only when a readable status arrives, so it is still 0 if there has been
    // none since the tab was made.
    updated_->setText(qs(texts::last_updated_text(last_seen_ms_, now_ms())));
    updated_->setVisible(true);
    for (QLabel* label : {site_, mode_, kill_switch_, sign_in_})
        label->setText("Not known while the service can't be reached");
    while (details_->rowCount() > 0) details_->removeRow(0);
    notices_->clear();
    // Hidden, not just greyed out: each of these needs the service to carry it out.
    for (QWidget* w :
         std::initializer_list<QWidget*>{connect_, disconnect_, sign_in_button_, sign_out_button_})
        w->setVisible(false);
    show_pause(false);
    checks_panel_->show_notice(sentence);
}

void StatusTab::apply_status(const Json& status) {
    if (!status.is_object()) {
        show_offline();
        return;
    }
    last_ = status;
    // Taken for each readable status, so that show_offline can later tell the age of what was last
    // known.
    last_seen_ms_ = now_ms();
    updated_->clear();
    updated_->setVisible(false);
    // The tab tracks no attempt of its own and passes false, so Connecting comes out only when the
    // service says "connected" while its connected flag is not true.
    const TrayState state = tray_state_for(status, false);
    const Json sign_in = field(status, "sign_in");
    const std::string sign_state = display_text(field(sign_in, "state"), "unknown");
    const bool enrolled = flag_of(status, "enrolled");
    headline_->setText(state_label(state));
    std::string reason = display_text(field(status, "reason"), "");
    // Replaces whatever reason the service gave, since nothing else can be put right before the
    // device is set up.
    if (!enrolled) reason = "This device isn't set up yet. The set-up window walks you through it.";
    // Connected while signed out: the device's connection holds, but the
    // apps that need a person's sign-in do not work; say both.
    if (enrolled && sign_state == "signed_out" && reason.empty())
        reason = "You're signed out: sign in again to reach your work apps.";
    reason_->setText(qs(reason));
    reason_->setVisible(!reason.empty());
    site_->setText(qs(display_text(field(status, "site_name"), "No site yet")));
    mode_->setText(qs(texts::tunnel_mode_text(field(status, "tunnel_mode"))));
    // field gives null for a missing key and also when asked about something that is not an
    // object, so a status without kill_switch passes through both lookups without a check.
    const Json ks = field(status, "kill_switch");
    kill_switch_->setText(qs(texts::kill_switch_sentence(field(ks, "state"))));

    fill_form(details_, status, texts::status_fields(), level());

    sign_in_->setText(sign_in_sentence(enrolled, sign_state, sign_in));
    // Offered for every state but signed_in, so also for unknown, denied and expired. While
    // waiting both buttons show: the sign-in can be opened again or ended.
    sign_in_button_->setVisible(enrolled && sign_state != "signed_in");
    sign_out_button_->setVisible(enrolled &&
                                 (sign_state == "signed_in" || sign_state == "waiting"));
    apply_ways_forward(state, enrolled);
    notices_->setText(notices_text(status));
    apply_checks(field(status, "checks"));
}

// One way forward per state: Connect, Resume, or Disconnect and Pause.
void StatusTab::apply_ways_forward(TrayState state, bool enrolled) {
    const bool paused = state == TrayState::PAUSED;
    connect_->setText(paused ? "&Resume" : "&Connect");
    // The accessible name is kept apart from the text, so it has to change with it; otherwise a
    // screen reader would go on saying Connect on a button that reads Resume.
    connect_->setAccessibleName(paused ? "Resume" : "Connect");
    // Blocked offers Connect as a way to try again. A device that is not enrolled gets no Connect,
    // and a status object whose own state is "offline" gets none of these buttons.
    connect_->setVisible(
        enrolled && (state == TrayState::DISCONNECTED || paused || state == TrayState::BLOCKED));
    disconnect_->setVisible(state == TrayState::CONNECTED || state == TrayState::CONNECTING);
    show_pause(state == TrayState::CONNECTED);
}

void StatusTab::apply_checks(const Json& checks) {
    // An empty list is treated like a missing one, so the person reads why there is nothing and
    // not an empty table. Earlier rows stay in the model behind the notice until set_rows replaces
    // them.
    if (checks.is_array() && !checks.empty()) {
        checks_->set_rows(checks);
        checks_panel_->show_content();
    } else {
        checks_panel_->show_notice("Device checks haven't run yet. They run when you connect.");
    }
}

}  // namespace quillmarsh::desktop
