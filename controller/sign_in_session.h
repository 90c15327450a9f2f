// Sign-in through the device-authorisation grant: the flow a user starts,
// the poll thread that waits for their approval, the sign-in record the UI
// shows and the upkeep of the session on every pass.
//
// Lock order: the sign-in lock is taken last. It may be taken under the
// controller's connection lock, never the reverse, and no source but the
// clock is called while it is held.
//
// Each flow has its own stop signal: once a flow is cancelled it never writes
// the record again, even when its last poll returns late. Every poll thread
// is joined before the session is destroyed, because each calls the sources
// it was given.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
struct DeviceTokenGrant;
}  // namespace quillmarsh::broker

namespace quillmarsh::service {

class ConfigStore;

class SignInSession {
  public:
    struct Sources {
        std::function<double()> now;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        std::function<std::optional<std::string>()> device_id;
        // Whether the broker answered, and why not.
        std::function<void(bool, const std::optional<std::string>&)> note_broker;
        // A sign-in completed and was bound to this device.
        std::function<void()> signed_in;
        // The session lapsed or the broker ended it: the tunnel must go.
        std::function<void(const std::string& sentence)> lapsed;
    };

    SignInSession(Sources sources, const ConfigStore& config);
    // Stops every flow and joins its thread.
    ~SignInSession();
    SignInSession(const SignInSession&) = delete;
    SignInSession& operator=(const SignInSession&) = delete;

    // Asks the broker for a code and starts polling; raises NotEnrolled
    // without a device id and AgentError while another flow waits.
    Json start();
    // Cancels a waiting flow; unless `cancel_only`, revokes and forgets the
    // stored session too.
    Json sign_out(bool cancel_only);
    // The sign-in answer: a copy of the record, times as ISO texts, never a token.
    Json answer() const;
    // The pass's upkeep of a stored session: live, refreshed, unknown or lapsed.
    Json settle();
    // At start: a stored session is unknown until the first check.
    void note_stored_session();
    // When the session held now ends (epoch seconds), if one is held.
    std::optional<double> session_expiry() const;
    // Cancels every flow and joins every poll thread; safe to call twice.
    void stop() noexcept;

  private:
    struct Flow;
    struct Record {
        std::string state = "signed_out";
        std::optional<std::string> user_code, verification_uri, verification_uri_complete;
        std::optional<double> expires_at;  // epoch seconds
        std::optional<std::string> principal, org_name, reason;
        std::optional<double> checked_at;
        Json sources = Json::array();
    };

    void poll(const std::shared_ptr<Flow>& flow);
    void complete(const std::shared_ptr<Flow>& flow, const broker::DeviceTokenGrant& grant);
    void drop_session(const std::string& cause);
    Json lapse(const std::string& sentence);
    // Record updates; reset_if does nothing once `flow` was cancelled.
    bool reset_if(const std::shared_ptr<Flow>& flow, const std::string& state,
                  const std::optional<std::string>& reason);
    void reset(const std::string& state, const std::optional<std::string>& reason);
    Json answer_locked() const;

    Sources sources_;
    const ConfigStore& config_;

    mutable std::mutex mutex_;
    Record record_;
    std::optional<double> session_expiry_;
    std::shared_ptr<Flow> flow_;  // the waiting flow
    // Every flow whose poll thread has not been joined, cancelled ones included.
    struct Poll {
        std::shared_ptr<Flow> flow;
        std::thread thread;
    };
    std::vector<Poll> polls_;
};

}  // namespace quillmarsh::service
