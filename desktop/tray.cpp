/*
 * Turns service statuses into the tray icon, its tooltip, its menu and its pop-up messages. The
 * constructor builds the menu once; after that apply_status shows or hides entries, repaints the
 * icon when the state changes and compares the old status with the new one for a notice. Clicks
 * leave through the callbacks. The stored status, the connecting flag and the offline reason feed
 * both apply_status and the tooltip. A new offline reason reaches the menu header only with the
 * next apply_status, so set the reason first.
 */
#include "tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>

#include "ui_kit.h"
#include "utils/log_router.h"

namespace quillmarsh::desktop {

AgentTrayIcon::AgentTrayIcon(TrayCallbacks callbacks, QObject* parent)
    : QObject(parent), callbacks_(std::move(callbacks)) {
    icon_ = new QSystemTrayIcon(this);
    // No parent here: a QMenu accepts only a QWidget as parent, and this object is a plain
    // QObject. setContextMenu does not take ownership either, hence the delete in the destructor.
    menu_ = new QMenu;
    menu_->setAccessibleName("Quillmarsh menu");
    header_ = menu_->addAction(state_label(state_));
    header_->setEnabled(false);
    add("&Open Quillmarsh", callbacks_.on_open);
    menu_->addSeparator();
    connect_ = add("&Connect", callbacks_.on_connect);
    resume_ = add("&Resume", callbacks_.on_resume);
    disconnect_ = add("&Disconnect", callbacks_.on_disconnect);
    pause_ = menu_->addMenu("&Pause");
    for (auto [label, seconds] :
         {std::pair{"For 15 minutes", 15 * 60}, std::pair{"For 1 hour", 3600},
          std::pair{"For 4 hours", 4 * 3600}}) {
        // A copy per turn of the loop, captured by value, so each entry keeps its own 900, 3600 or
        // 14400 seconds after the loop variables are gone.
        const int chosen = seconds;
        QAction* action = pause_->addAction(label);
        connect(action, &QAction::triggered, this, [this, chosen] {
            if (callbacks_.on_pause) callbacks_.on_pause(chosen);
        });
    }
    protect_ = add("Protect this &Wi-Fi", callbacks_.on_protect_wifi);
    sign_in_ = add("Sign &in\u2026", callbacks_.on_sign_in);
    menu_->addSeparator();
    add("&My Access", callbacks_.on_my_access);
    add("R&equest access\u2026", callbacks_.on_request_access);
    add("&Fix my problem\u2026", callbacks_.on_fix_problem);
    add("Send &logs to support", callbacks_.on_upload_logs);
    // The ID is read from status_ at the click, not when the menu is built, so it is the latest
    // one. Without a status object or a string ID nothing is copied.
    copy_id_ = add("Copy device &ID", [this] {
        const Json id = status_.is_object() ? field(status_, "device_id") : Json();
        if (id.is_string() && callbacks_.on_copy_text)
            callbacks_.on_copy_text(id.get<std::string>());
    });
    menu_->addSeparator();
    add("&Settings", callbacks_.on_settings);
    add("&About", callbacks_.on_about);
    menu_->addSeparator();
    add("&Quit Quillmarsh", callbacks_.on_quit);
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if ((why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) &&
                    callbacks_.on_open)
                    callbacks_.on_open();
            });
    // The age in the tooltip grows between statuses, so the text set by the last apply_status goes
    // stale; opening the menu works it out again.
    connect(menu_, &QMenu::aboutToShow, this, [this] { icon_->setToolTip(tooltip()); });
    // Must come last: apply_status touches the header and the entries created above. The null
    // status stands for no answer yet.
    apply_status(Json());
}

AgentTrayIcon::~AgentTrayIcon() {
    delete menu_;
}

// The connection holds its own copy of the callback, so changing callbacks_ later would not reach
// an existing entry. An empty callback leaves an entry that does nothing when chosen.
QAction* AgentTrayIcon::add(const QString& text, const std::function<void()>& callback) {
    QAction* action = menu_->addAction(text);
    connect(action, &QAction::triggered, this, [callback] {
        if (callback) callback();
    });
    return action;
}

QString AgentTrayIcon::tooltip() const {
    QString text = qs(inert_markup(tooltip_for(status_, connecting_, offline_reason_)));
    if (callbacks_.status_age_fn) {
        const double age = callbacks_.status_age_fn();
        // An age of exactly 60 adds nothing; 61.9 is cut to 61 s.
        if (age > 60) text += QString("\n(last heard from the service %1 s ago)").arg(int(age));
    }
    return text;
}

// Runs the stored status through apply_status again, so the flag changes icon, header and entries
// by the same path as a service answer.
void AgentTrayIcon::set_connecting(bool connecting) {
    connecting_ = connecting;
    apply_status(status_);
}

void AgentTrayIcon::apply_status(const Json& status) {
    // Copied before status_ is overwritten, because notice_between needs both sides. Called from
    // set_connecting, status refers to status_ itself and the two are equal.
    const Json before = status_;
    status_ = status;
    const TrayState next = tray_state_for(status, connecting_);
    // The flag lasts only while the computed state is CONNECTING. The first other state clears it,
    // so later statuses are judged without it.
    if (next != TrayState::CONNECTING) connecting_ = false;
    // The null test covers the first call: state_ starts as OFFLINE, so a first result of OFFLINE
    // would count as no change and leave the tray without a picture.
    if (next != state_ || icon_->icon().isNull()) {
        icon_->setIcon(icon_for(next));
        // When the picture changed, to the millisecond: what the tray's
        // latency benchmark reads. Rare enough to flush at once.
        const auto logger = log_router::get_logger("ui", "tray");
        logger->info("tray shows {}", state_label(next));
        logger->flush();
    }
    state_ = next;
    // The offline reason replaces the state's label only when there is no status object and a
    // reason has been set.
    header_->setText(status.is_object() || offline_reason_.empty() ? QString(state_label(state_))
                                                                   : qs(offline_reason_));
    icon_->setToolTip(tooltip());
    const bool online = status.is_object();
    const bool enrolled = online && flag_of(status, "enrolled");
    const bool paused = online && flag_of(status, "paused");
    // Resume takes the place of Connect while paused. During CONNECTING an enrolled, unpaused
    // device offers both Connect and Disconnect.
    connect_->setVisible(enrolled && !paused && state_ != TrayState::CONNECTED);
    resume_->setVisible(paused);
    disconnect_->setVisible(state_ == TrayState::CONNECTED || state_ == TrayState::CONNECTING);
    pause_->menuAction()->setVisible(state_ == TrayState::CONNECTED);
    protect_->setVisible(state_ == TrayState::CONNECTED && field(status, "tunnel_mode") != "full");
    copy_id_->setEnabled(online && field(status, "device_id").is_string());
    sign_in_->setVisible(enrolled && field(field(status, "sign_in"), "state") != "signed_in");
    // Left to the end so that icon, tooltip and menu already show the new state when the message
    // appears.
    if (auto notice = notice_between(before, status)) notify(*notice);
}

void AgentTrayIcon::notify(const Notice& notice) {
    // Without a policy no notice is held back.
    if (callbacks_.notify_policy && !callbacks_.notify_policy->should_show(notice)) return;
    if (icon_->isVisible() && QSystemTrayIcon::supportsMessages()) {
        icon_->showMessage(qs(inert_markup(notice.title)), qs(inert_markup(notice.message)),
                           notice.severity == "critical" ? QSystemTrayIcon::Warning
                                                         : QSystemTrayIcon::Information);
    } else if (callbacks_.notify_fallback) {
        // The fallback takes the message first and the title second, the reverse of showMessage.
        callbacks_.notify_fallback(notice.message, notice.title);
    }
}

void AgentTrayIcon::show_message(const std::string& title, const std::string& message) {
    if (icon_->isVisible() && QSystemTrayIcon::supportsMessages()) {
        icon_->showMessage(qs(inert_markup(title)), qs(inert_markup(message)),
                           QSystemTrayIcon::Information);
    } else if (callbacks_.notify_fallback) {
        callbacks_.notify_fallback(message, title);
    }
}

void AgentTrayIcon::set_offline_reason(const std::string& headline) {
    offline_reason_ = headline;
    icon_->setToolTip(tooltip());
}

void AgentTrayIcon::start() {
    icon_->show();
}

void AgentTrayIcon::stop() {
    icon_->hide();
}

bool AgentTrayIcon::is_active() const {
    // isVisible only tells that the icon was asked to show, which can be true on a desktop without
    // a tray, so availability is tested as well.
    return icon_->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

// Draws on a transparent 64 by 64 canvas: first the shield, then the state's mark on top. A new
// TrayState needs a case in both switches, or it gets no colour and no mark.
QIcon AgentTrayIcon::icon_for(TrayState state) {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    switch (state) {
        case TrayState::CONNECTED:
            fill = QColor(0x1e, 0x8e, 0x3e);
            break;
        case TrayState::CONNECTING:
            fill = QColor(0xc7, 0x7c, 0x02);
            break;
        case TrayState::PAUSED:
            fill = QColor(0x5f, 0x63, 0x68);
            break;
        case TrayState::BLOCKED:
            fill = QColor(0xc5, 0x22, 0x1f);
            break;
        case TrayState::DISCONNECTED:
            fill = QColor(0x80, 0x86, 0x8b);
            break;
        case TrayState::OFFLINE:
            fill = QColor(0x9a, 0xa0, 0xa6);
            break;
    }
    // A shield shape, so the icon reads as this product beside others.
    QPainterPath shield;
    // Runs clockwise from the top point to the right shoulder, the bottom tip and the left
    // shoulder. The left side mirrors the right about x = 32 (58 and 6, 48 and 16), so move points
    // in pairs.
    shield.moveTo(32, 3);
    shield.lineTo(58, 12);
    shield.cubicTo(58, 38, 48, 52, 32, 61);
    shield.cubicTo(16, 52, 6, 38, 6, 12);
    shield.closeSubpath();
    p.setPen(QPen(Qt::black, 2));
    p.setBrush(state == TrayState::DISCONNECTED || state == TrayState::OFFLINE ? QBrush(Qt::white)
                                                                               : QBrush(fill));
    p.drawPath(shield);
    // White on a white shield would vanish, so these two states use their own grey with its
    // brightness divided by 1.6.
    const QColor mark = state == TrayState::DISCONNECTED || state == TrayState::OFFLINE
                            ? fill.darker(160)
                            : Qt::white;
    p.setPen(QPen(mark, 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    switch (state) {
        case TrayState::CONNECTED:
            p.drawPolyline(QPolygon({QPoint(19, 32), QPoint(28, 41), QPoint(45, 22)}));
            break;
        case TrayState::CONNECTING:
            p.setBrush(mark);
            // The outline must go: half of the 7-wide pen would grow each dot from radius 4 to
            // 7.5, and dots 12 apart would run together.
            p.setPen(Qt::NoPen);
            for (int x : {20, 32, 44}) p.drawEllipse(QPoint(x, 32), 4, 4);
            break;
        case TrayState::PAUSED:
            p.drawLine(25, 21, 25, 43);
            p.drawLine(39, 21, 39, 43);
            break;
        case TrayState::BLOCKED:
            p.drawLine(18, 32, 46, 32);
            break;
        case TrayState::DISCONNECTED:
            p.drawEllipse(QPoint(32, 31), 9, 9);
            break;
        case TrayState::OFFLINE:
            p.drawLine(20, 20, 44, 44);
            break;
    }
    // The painter has to let go of the pixmap before the icon takes its copy.
    p.end();
    return QIcon(pixmap);
}

}  // namespace quillmarsh::desktop
