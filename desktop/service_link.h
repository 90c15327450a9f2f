// The window's way to the service. Every call runs on a worker thread of its
// own and hands its result back to the main thread, so a slow or absent
// service never stops painting.
//
// Offline mode is a state of the link rather than a missing client: while the
// service cannot be reached every call answers at once with the could-not-read
// sentence, and the link probes the service in the background so a window
// started before the service (a login-item start that beat it) comes online by
// itself.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>

#include "ipc/client.h"
#include "texts.h"
#include "utils/json.h"

namespace quillmarsh::desktop {

struct CallResult {
    enum Failure { NONE, UNREACHABLE, NOT_PERMITTED, REFUSED, NOT_SERVED, FAULT };
    Failure failure = NONE;
    // For UNREACHABLE and NOT_PERMITTED: which of the three it is.
    texts::OfflineCause cause = texts::OfflineCause::NOT_RUNNING;
    Json value;            // the method's result when failure is NONE
    std::string sentence;  // what a control shows in place of data
    bool ok() const { return failure == NONE; }
};

class ServiceLink : public QObject {
    Q_OBJECT
  public:
    explicit ServiceLink(std::optional<std::string> endpoint = std::nullopt,
                         QObject* parent = nullptr);

    // The start-up round trip: get_status on a worker thread while the event
    // loop keeps the splash painted. Sets online() from its outcome.
    CallResult probe();

    // Calls `method` and runs `done` on the main thread, unless `receiver` is
    // gone by then.
    void call(const std::string& method, const Json& payload, QObject* receiver,
              std::function<void(const CallResult&)> done);
    // Fire and forget, on a thread named "tray-<method>"; failures are logged.
    void fire(const std::string& method, const Json& payload = Json::object());
    // A synchronous call, for worker threads only.
    CallResult call_now(const std::string& method, const Json& payload) const;

    bool online() const { return online_; }
    void set_online(bool online);
    // Why the service cannot be reached, as a sentence saying what to do, and
    // as a short headline; meaningful while offline.
    const std::string& offline_sentence() const { return offline_sentence_; }
    std::string offline_headline() const { return texts::offline_headline(offline_cause_); }
    texts::OfflineCause offline_cause() const { return offline_cause_; }
    // How often an offline link looks for the service.
    void set_reconnect_interval(int ms) { reconnect_.setInterval(ms); }
    const ipc::IpcClient& client() const { return client_; }

  signals:
    // online() changed; on coming online `status` holds the probe's answer.
    void online_changed(bool online);

  private:
    void try_reconnect();
    void note_offline(const CallResult& result);

    ipc::IpcClient client_;
    bool online_ = false;
    bool probing_ = false;
    texts::OfflineCause offline_cause_ = texts::OfflineCause::NOT_RUNNING;
    std::string offline_sentence_;
    QTimer reconnect_;

  public:
    Json last_probe_status;
};

// The account name an administrator adds to the service's group.
std::string this_account_name();

// One synchronous call through `client`, its failure sorted for display.
CallResult request_through(const ipc::IpcClient& client, const std::string& method,
                           const Json& payload);

// Names the calling thread (at most 15 characters survive).
void name_this_thread(const std::string& name);

}  // namespace quillmarsh::desktop
