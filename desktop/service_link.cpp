/*
 * Carries requests to the service and turns every way a request can fail into a CallResult the
 * window can show. request_through makes the exchange and sorts the failure; call and
 * try_reconnect run it on detached threads and post the outcome to the main thread, where online_,
 * the offline cause and the reconnect timer are changed. An unreachable or not-permitted answer
 * takes the link offline and starts the timer; a good answer takes it online and stops it. The
 * cause has to be noted before set_online(false), so that a slot on online_changed already finds
 * the right sentence.
 */
#include "service_link.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <future>
#include <thread>

#include "ipc/contract.h"
#include "utils/log_router.h"

namespace quillmarsh::desktop {
namespace {

log_router::Logger service_link_logger() {
    return log_router::get_logger("ui", "ipc");
}

// Matches the whole message text, so rewording it where it is raised would turn NOT_SERVED into
// REFUSED.
bool is_unknown_method(const AgentError& error) {
    return std::string_view(error.what()) == "ipc error: unknown method";
}

}  // namespace

std::string this_account_name() {
    // An account with no entry in the user database gives a null pointer here, and the caller then
    // gets an empty name.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_name)
        return entry->pw_name;
    return {};
}

// Linux rejects a longer name outright and leaves the old one in place, so without the cut a long
// method name would not show up at all. The prefix "ui-" leaves 12 characters for the method, just
// enough for get_settings.
void name_this_thread(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

ServiceLink::ServiceLink(std::optional<std::string> endpoint, QObject* parent)
    : QObject(parent), client_(std::move(endpoint)) {
    // The link starts offline, and call() may hand out this sentence before any probe has run, so
    // it needs a value from the start.
    offline_sentence_ = texts::offline_sentence(offline_cause_, this_account_name());
    reconnect_.setInterval(3000);
    connect(&reconnect_, &QTimer::timeout, this, &ServiceLink::try_reconnect);
}

CallResult ServiceLink::call_now(const std::string& method, const Json& payload) const {
    return request_through(client_, method, payload);
}

CallResult request_through(const ipc::IpcClient& client, const std::string& method,
                           const Json& payload) {
    CallResult out;
    // Handlers are tried in the order written, so std::exception has to stay last or it would take
    // the failures derived from it that are sorted above.
    try {
        out.value = client.request(method, payload);
    } catch (const ipc::IpcNotPermitted&) {
        out.failure = CallResult::NOT_PERMITTED;
        out.cause = texts::OfflineCause::NOT_ALLOWED;
        out.sentence = texts::offline_sentence(out.cause, this_account_name());
    } catch (const ipc::IpcUnavailable& error) {
        // A socket that takes the connection and then says nothing is a
        // service that runs but hangs; anything else is no service at all.
        out.failure = CallResult::UNREACHABLE;
        out.cause = std::string_view(error.what()) == ipc::NO_ANSWER_IN_TIME
                        ? texts::OfflineCause::NOT_ANSWERING
                        : texts::OfflineCause::NOT_RUNNING;
        out.sentence = texts::offline_sentence(out.cause, this_account_name());
    } catch (const AgentError& error) {
        if (is_unknown_method(error)) {
            // A service older than this window: the method is listed but not
            // answered there.
            out.failure = CallResult::NOT_SERVED;
            out.sentence = ipc::contract::UNREADABLE_MESSAGE;
        } else {
            out.failure = CallResult::REFUSED;
            out.sentence = error.reason().empty() ? UNEXPLAINED_REASON : error.reason();
        }
    } catch (const std::exception& error) {
        // A defect, not an absent service: logged as such and never read as
        // offline.
        service_link_logger()->error("{} failed: {}", method, error.what());
        out.failure = CallResult::FAULT;
        out.sentence = UNEXPLAINED_REASON;
    }
    return out;
}

// Holds its caller until the answer is in, but runs a nested event loop meanwhile, so other slots
// of the window can run before it returns.
CallResult ServiceLink::probe() {
    auto future = std::async(std::launch::async, [this] {
        name_this_thread("ui-probe");
        return call_now("get_status", Json::object());
    });
    QEventLoop loop;
    QTimer tick;
    // A std::future cannot wake a Qt event loop, so a 20 ms tick polls it and quits the loop once
    // the answer is ready.
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
    });
    tick.start(20);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.exec();
    CallResult result = future.get();
    switch (result.failure) {
        case CallResult::UNREACHABLE:
        case CallResult::NOT_PERMITTED:
            service_link_logger()->info(
                "Quillmarsh service not reachable ({}) \u2014 the window will open in offline "
                "mode",
                result.sentence);
            note_offline(result);
            set_online(false);
            break;
        case CallResult::NONE:
            service_link_logger()->info("connected to the Quillmarsh service");
            // Stored before set_online, so that it is in place when online_changed(true) goes out.
            last_probe_status = result.value.is_object() ? result.value : Json();
            set_online(true);
            break;
        default:
            service_link_logger()->warn(
                "the Quillmarsh service answered with an error ({}); treating it as reachable",
                result.sentence);
            set_online(true);
            break;
    }
    return result;
}

void ServiceLink::note_offline(const CallResult& result) {
    if (result.failure != CallResult::UNREACHABLE && result.failure != CallResult::NOT_PERMITTED)
        return;
    // Compared before the old cause is overwritten. While the link is still online nothing is
    // emitted here, because the set_online(false) that follows announces the change; a drop thus
    // gives one signal and not two.
    const bool changed = result.cause != offline_cause_;
    offline_cause_ = result.cause;
    offline_sentence_ = result.sentence;
    // Already offline for another cause: the panels say the new one.
    if (changed && !online_) emit online_changed(false);
}

void ServiceLink::set_online(bool online) {
    // The timer is handled before the check for a change. The link begins with online_ false, so
    // the first set_online(false) changes nothing but must still start the timer.
    if (online) {
        reconnect_.stop();
    } else if (!reconnect_.isActive()) {
        reconnect_.start();
    }
    if (online == online_) return;
    online_ = online;
    emit online_changed(online);
}

void ServiceLink::try_reconnect() {
    // The tick may be set shorter than a probe takes; probing_ keeps it to one probe at a time.
    if (online_ || probing_) return;
    probing_ = true;
    // The thread is detached and may outlive the link, so it works on its own client and only
    // carries this pointer along, to be tested on the main thread.
    QPointer<ServiceLink> self(this);
    const ipc::IpcClient client(client_.endpoint(), ipc::Seconds(2.0));
    std::thread([self, client] {
        name_this_thread("ui-reconnect");
        const CallResult result = request_through(client, "get_status", Json::object());
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, result] {
                if (!self) return;
                // Cleared before the outcome is looked at, so that both paths below leave the link
                // able to probe again.
                self->probing_ = false;
                if (result.failure == CallResult::UNREACHABLE ||
                    result.failure == CallResult::NOT_PERMITTED) {
                    // While the link is offline its timer goes on ticking, so only the cause needs
                    // recording.
                    self->note_offline(result);
                    return;
                }
                // It answered, if only with a refusal.
                service_link_logger()->info("the Quillmarsh service is reachable again");
                self->last_probe_status =
                    result.ok() && result.value.is_object() ? result.value : Json();
                self->set_online(true);
            },
            Qt::QueuedConnection);
    }).detach();
}

void ServiceLink::call(const std::string& method, const Json& payload, QObject* receiver,
                       std::function<void(const CallResult&)> done) {
    QPointer<QObject> target(receiver);
    // get_status is let through while offline, so an ordinary status request can bring the link
    // back without waiting for the timer.
    if (!online_ && method != "get_status") {
        CallResult offline;
        offline.failure = CallResult::UNREACHABLE;
        offline.cause = offline_cause_;
        offline.sentence = offline_sentence_;
        // Queued even though the answer is already known, so that done never runs inside call()
        // and callers see the same order online and offline.
        QMetaObject::invokeMethod(
            receiver, [done, offline] { done(offline); }, Qt::QueuedConnection);
        return;
    }
    QPointer<ServiceLink> self(this);
    const ipc::IpcClient client = client_;
    std::thread([self, target, method, payload, done, client] {
        name_this_thread("ui-" + method);
        CallResult result = request_through(client, method, payload);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, target, result, done] {
                // The link's state is settled before done runs, so done sees the new online().
                // REFUSED, NOT_SERVED and FAULT leave that state as it was.
                if (self && (result.failure == CallResult::UNREACHABLE ||
                             result.failure == CallResult::NOT_PERMITTED)) {
                    self->note_offline(result);
                    self->set_online(false);
                }
                if (self && result.failure == CallResult::NONE) self->set_online(true);
                if (target) done(result);
            },
            Qt::QueuedConnection);
    }).detach();
}

void ServiceLink::fire(const std::string& method, const Json& payload) {
    // While offline the request is dropped without a log line. A failure further down is only
    // logged and does not take the link offline.
    if (!online_) return;
    const ipc::IpcClient client = client_;
    std::thread([client, method, payload] {
        name_this_thread("tray-" + method);
        try {
            client.request(method, payload);
        } catch (const std::exception& error) {
            service_link_logger()->error("{} failed: {}", method, error.what());
        }
    }).detach();
}

}  // namespace quillmarsh::desktop
