/*
 * Shows the dashboard's tabs and keeps them supplied with the service's status. A timer, a change
 * of the link or a request from a tab or the launcher leads to deliver(), which stores the status,
 * passes it to each page and then to on_status. A null status stands for an unreachable service.
 * The link and the gate are borrowed and have to outlive the window.
 */
#include "dashboard.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QPointer>
#include <QTabWidget>

#include "about_tab.h"
#include "activity_tab.h"
#include "launch.h"
#include "logs_tab.h"
#include "my_access_tab.h"
#include "network_tab.h"
#include "protection_tab.h"
#include "service_link.h"
#include "settings_tab.h"
#include "status_tab.h"
#include "status_view.h"
#include "ui_kit.h"

namespace quillmarsh::desktop {
namespace {

// Often enough that a state change is seen while someone looks; rarely enough
// that the tray alone costs next to nothing.
constexpr int VISIBLE_POLL_MS = 3000;
constexpr int HIDDEN_POLL_MS = 15000;

}  // namespace

DashboardWindow::DashboardWindow(ServiceLink* link, ComplexityGate* gate, TabContext actions,
                                 QWidget* parent)
    : QMainWindow(parent), link_(link) {
    setWindowTitle(WINDOW_TITLE);
    resize(WINDOW_WIDTH, WINDOW_HEIGHT);
    setMinimumSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    setAccessibleName("Quillmarsh dashboard");
    actions.link = link;
    actions.gate = gate;
    // Set before the pages are built, because each is constructed from this context.
    actions.refresh_status = [this] { poll_now(); };

    tabs_ = new QTabWidget(this);
    tabs_->setAccessibleName("Dashboard sections");
    auto add = [&](DashboardTab* page, const char* name) {
        page->setObjectName(name);
        page->setAccessibleName(name);
        // pages_ and the tab bar share one index, which the handler below and show_tab rely on.
        // Adding, removing or moving a tab has to change both.
        pages_.push_back(page);
        tabs_->addTab(page, name);
    };
    add(new StatusTab(actions, tabs_), "Status");
    add(new MyAccessTab(actions, tabs_), "My Access");
    add(new ActivityTab(actions, tabs_), "Activity");
    add(new NetworkTab(actions, tabs_), "Network");
    add(new ProtectionTab(actions, tabs_), "Protection");
    add(new LogsTab(actions, tabs_), "Logs");
    add(new SettingsTab(actions, tabs_), "Settings");
    add(new AboutTab(actions, tabs_), "About");
    setCentralWidget(tabs_);
    // Connected after the pages are added, so the change signalled for the first tab does not
    // trigger a refresh during construction.
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (index >= 0 && link_->online()) pages_[static_cast<std::size_t>(index)]->refresh();
    });

    if (gate) {
        // The gate keeps this listener after the window is deleted; the guarded pointer is null by
        // then and the call does nothing.
        QPointer<DashboardWindow> self(this);
        gate->on_change([self](const std::string&) {
            if (!self) return;
            for (auto* page : self->pages_) page->apply_level();
        });
    }

    poll_.setInterval(HIDDEN_POLL_MS);
    connect(&poll_, &QTimer::timeout, this, &DashboardWindow::poll_now);
    poll_.start();
    connect(link_, &ServiceLink::online_changed, this, [this](bool online) {
        if (online && link_->last_probe_status.is_object()) {
            deliver(link_->last_probe_status);
        } else if (!online) {
            // Null tells the pages at once that the service is gone, without waiting for the next
            // poll.
            deliver(Json());
        }
    });
}

void DashboardWindow::seed_status(const Json& status) {
    if (status.is_object()) {
        deliver(status);
    } else {
        poll_now();
    }
    // The settings and the identity feed the launcher too; read them once now.
    if (link_->online()) {
        for (auto* page : pages_)
            if (page->objectName() == "Settings" || page->objectName() == "About") page->refresh();
    }
}

void DashboardWindow::poll_now() {
    // A poll already on its way may have left before the change that asks
    // for this one: ask again when it is back.
    if (polling_) {
        poll_again_ = true;
        return;
    }
    if (!link_->online()) {
        deliver(Json());
        return;
    }
    polling_ = true;
    link_->call("get_status", Json::object(), this, [this](const CallResult& result) {
        polling_ = false;
        deliver(result.ok() && result.value.is_object() ? result.value : Json());
        // Requests made during one poll merge into a single further one. If a disconnect finishes
        // while a poll is out, the older answer is shown first and the second poll brings the new
        // state.
        if (poll_again_) {
            poll_again_ = false;
            poll_now();
        }
    });
}

void DashboardWindow::deliver(const Json& status) {
    status_ = status;
    // Only a real status moves the time stamp, so after the link drops status_age() keeps growing
    // from the last good answer.
    status_at_ms_ = status.is_object() ? QDateTime::currentMSecsSinceEpoch() : status_at_ms_;
    for (auto* page : pages_) page->apply_status(status);
    content_ready_ = true;
    if (on_status) on_status(status);
}

void DashboardWindow::show_tab(const QString& name) {
    for (int i = 0; i < tabs_->count(); ++i) {
        if (tabs_->tabText(i) == name) {
            tabs_->setCurrentIndex(i);
            // Refreshes even when the tab was already current, a case in which setCurrentIndex
            // signals no change.
            pages_[static_cast<std::size_t>(i)]->refresh();
        }
    }
    showNormal();
    raise();
    activateWindow();
}

QString DashboardWindow::current_tab() const {
    return tabs_->tabText(tabs_->currentIndex());
}

int DashboardWindow::poll_interval_ms() const {
    return poll_.interval();
}

double DashboardWindow::status_age() const {
    // A negative stamp means that no status has arrived yet, and -1 passes this on. Otherwise the
    // age is in seconds: 4500 ms gives 4.5.
    if (status_at_ms_ < 0) return -1;
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch() - status_at_ms_) / 1000.0;
}

void DashboardWindow::closeEvent(QCloseEvent* event) {
    // Quitting: let it close.
    if (property("qm_quitting").toBool()) {
        event->accept();
        return;
    }
    // The launcher decides: hide behind the tray, or ask and quit.
    event->ignore();
    if (on_close_requested) {
        on_close_requested();
    } else {
        hide();
    }
}

void DashboardWindow::showEvent(QShowEvent* event) {
    // Changing the interval of a running timer restarts it, so the next poll comes three seconds
    // after the window is shown, not at the end of the old fifteen.
    poll_.setInterval(VISIBLE_POLL_MS);
    QMainWindow::showEvent(event);
}

void DashboardWindow::hideEvent(QHideEvent* event) {
    poll_.setInterval(HIDDEN_POLL_MS);
    QMainWindow::hideEvent(event);
}

}  // namespace quillmarsh::desktop
