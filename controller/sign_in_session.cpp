/*
 * Runs a device-authorisation sign-in on a background thread and looks after the session token it
 * yields. A start claims the single flow slot, gets a code from the broker and launches a thread
 * that polls until the code is granted, refused, expired or cancelled. A grant is stored, bound to
 * the device and only then published in the record that the UI's answer is built from. Periodic
 * upkeep later reads the stored token and keeps, refreshes or drops the session. Broker calls,
 * secret storage and thread joins happen with the mutex released, so a change made after one of
 * them first checks that its flow still owns the slot.
 */
#include "sign_in_session.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include "broker/client.h"
#include "broker/protocol.h"
#include "config_store.h"
#include "controller_texts.h"
#include "identity/device_login.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/event.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace quillmarsh::service {

// One sign-in attempt, shared by the slot, the poll list and the thread itself, so it outlives a
// cancel. Others set `stop` to cancel it; the thread sets `done` as its last step. `schedule` has
// no lock: start() reads its deadline before the thread exists, and after that only the thread
// touches it.
struct SignInSession::Flow {
    Event stop;
    Event done;
    std::string device_code;  // opaque; never shown or logged
    std::string user_code;
    device_login::PollSchedule schedule;
    Flow(std::string code, std::string user, device_login::PollSchedule s)
        : device_code(std::move(code)), user_code(std::move(user)), schedule(s) {}
};

namespace {

log_router::Logger sign_in_logger() {
    return log_router::get_logger("misc", "sign_in");
}

// Keeps fractions of a second, so broker times can be compared directly with the clock source's
// epoch seconds.
double epoch_of(broker::UtcTime at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// The reverse of epoch_of(). The cast drops whatever is finer than the system clock's tick.
std::string iso_utc(double epoch) {
    const auto point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(epoch)));
    return broker::format_utc_time(point);
}

// The sentences below are meant for the user: they travel as an error's reason or in the record's
// `reason`. The log gets its own technical wording.
constexpr const char* NOT_SET_UP_REASON =
    "Quillmarsh hasn't set this device up yet, so there's nothing to sign in to. Set it up first.";
constexpr const char* ALREADY_WAITING_REASON =
    "A sign-in is already waiting on this device. Finish it, or cancel it, before starting "
    "another.";
constexpr const char* CODE_RAN_OUT_REASON =
    "That sign-in code ran out before anyone used it. Start again when you're ready.";
constexpr const char* POLL_STOPPED_REASON =
    "Quillmarsh stopped checking whether you signed in. Try signing in again.";
constexpr const char* OTHER_DEVICE_REASON =
    "That sign-in was completed for a different device, so Quillmarsh didn't use it.";
// Used when the session's own expiry has passed; a refusal by the broker gives ENDED_REASON or the
// broker's own sentence.
constexpr const char* LAPSED_REASON =
    "Your sign-in ran out. Sign in again to keep using your workplace's applications.";
// Stands in only when the broker refuses a refresh without giving a reason text.
constexpr const char* ENDED_REASON =
    "Your workplace ended this sign-in. Sign in again to keep using its applications.";

}  // namespace

// The configuration is held by reference and must outlive this object.
SignInSession::SignInSession(Sources sources, const ConfigStore& config)
    : sources_(std::move(sources)), config_(config) {}

// The poll threads use `this`, so they must be gone before any member is destroyed. Destroying a
// std::thread that is still joinable would also terminate the process.
SignInSession::~SignInSession() {
    stop();
}

// Replaces the whole record, so codes, principal and sources of the earlier state cannot linger
// beside the new one. Only the time of the last check is carried over. It asks no questions about
// flows, so a poll thread must use reset_if() instead.
void SignInSession::reset(const std::string& state, const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    Record fresh;
    fresh.state = state;
    fresh.reason = reason;
    fresh.checked_at = record_.checked_at;
    record_ = std::move(fresh);
}

// The poll thread's way to end its flow with a final state. Returns false and changes nothing when
// the flow has lost its claim.
bool SignInSession::reset_if(const std::shared_ptr<Flow>& flow, const std::string& state,
                             const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both tests are needed: sign_out() empties the slot first and sets `stop` after releasing the
    // lock, while stop() sets the signal and leaves the slot alone.
    if (flow->stop.is_set() || flow_ != flow) return false;
    Record fresh;
    fresh.state = state;
    fresh.reason = reason;
    fresh.checked_at = record_.checked_at;
    record_ = std::move(fresh);
    // Every reset of a flow's record ends that flow; a new start may follow
    // at once.
    flow_.reset();
    return true;
}

// Works in three steps: claim the slot with a placeholder under the lock, ask the broker without
// it, then retake the lock to swap in the real flow and its thread. Holding the lock throughout
// would block answer() for as long as the broker takes.
Json SignInSession::start() {
    if (!sources_.device_id())
        throw NotEnrolled("sign-in needs a device identity", NOT_SET_UP_REASON);
    // Claim the slot first, so two starts cannot both succeed.
    auto placeholder = std::make_shared<Flow>("", "", device_login::PollSchedule(1, 0, 0));
    placeholder->done.set();  // it has no thread for a sign-out to wait for
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The slot covers a start that is still asking the broker, when the record does not say
        // waiting yet. The state covers a sign-out that has emptied the slot but not yet reset the
        // record.
        if (flow_ || record_.state == constants::SIGN_IN_WAITING)
            throw AgentError("a sign-in is already in progress", ALREADY_WAITING_REASON);
        flow_ = placeholder;
    }
    broker::DeviceAuthorization auth;
    try {
        // The host name is optional: anything but a string in the configuration is sent as absent.
        const Json hostname = config_.value("hostname");
        try {
            auth = sources_.broker()->device_authorize(
                dryrun::platform_id(), hostname.is_string()
                                           ? std::optional<std::string>(hostname.get<std::string>())
                                           : std::nullopt);
        } catch (const broker::ProtocolError& error) {
            // Turns an unreadable answer into an error that carries a sentence for the user; other
            // errors pass through unchanged.
            throw BrokerError(std::string("sign-in answer refused: ") + error.what(),
                              UNREADABLE_ANSWER_REASON);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frees the slot only if it is still this call's own. A cancel may have emptied it
        // meanwhile, and another start may have claimed it.
        if (flow_ == placeholder) flow_.reset();
        throw;
    }
    sources_.note_broker(true, std::nullopt);
    const double at = sources_.now();
    auto flow = std::make_shared<Flow>(
        auth.device_code, auth.user_code,
        device_login::PollSchedule(auth.interval, epoch_of(auth.expires_at), at));
    std::lock_guard<std::mutex> lock(mutex_);
    // Cancelled while the broker was being asked: the flow never starts.
    if (flow_ != placeholder) return answer_locked();
    // Built from scratch so that the principal or reason of an earlier sign-in does not show
    // beside the new code.
    Record record;
    record.state = constants::SIGN_IN_WAITING;
    record.user_code = auth.user_code;
    record.verification_uri = auth.verification_uri;
    record.verification_uri_complete = auth.verification_uri_complete;
    // Taken from the schedule the poll loop follows, so the countdown the user sees and the loop
    // work from one deadline.
    record.expires_at = flow->schedule.deadline();
    record.checked_at = record_.checked_at;
    record_ = std::move(record);
    // Replaces the placeholder under the same lock as the record, so no other caller sees a
    // waiting record with an empty slot.
    flow_ = flow;
    // A finished thread takes this lock no more, so it is joined here at once.
    std::erase_if(polls_, [](Poll& p) {
        // Unfinished flows stay in the list, cancelled ones included, so that stop() can still
        // join them. Erasing an entry without the join would destroy a joinable thread and
        // terminate the process.
        if (!p.flow->done.is_set()) return false;
        p.thread.join();
        return true;
    });
    // The thread holds its own reference to the flow, which keeps it alive after a sign-out drops
    // the slot. It starts while this lock is held, so its first write to the record waits until
    // the answer below has been built.
    polls_.push_back(Poll{flow, std::thread([this, flow] {
                              // Linux allows 15 characters in a thread name; this one has 12.
                              pthread_setname_np(pthread_self(), "sign-in-poll");
                              poll(flow);
                              {
                                  std::lock_guard<std::mutex> held(mutex_);
                                  // Frees the slot however poll() ended, but leaves it alone if a
                                  // newer flow holds it by now.
                                  if (flow_ == flow) flow_.reset();
                              }
                              // Must come after the lock is released: start() joins finished
                              // threads while holding that lock, and would deadlock with a thread
                              // that signalled first and locked afterwards.
                              flow->done.set();
                          })});
    return answer_locked();
}

// The body of the poll thread. It first fetches the sign-in sources for the user code, then loops:
// wait, ask for the token, act on the answer. Refusals that mean "not yet" and failed requests go
// round again; expiry, denial, a grant or a cancel ends it.
void SignInSession::poll(const std::shared_ptr<Flow>& flow) {
    try {
        if (!flow->user_code.empty()) {
            // The list is an extra: when the lookup fails or gives something other than an array,
            // the record gets an empty one and polling goes on.
            Json sources = Json::array();
            try {
                sources = sources_.broker()->device_lookup(flow->user_code);
                if (!sources.is_array()) sources = Json::array();
            } catch (const AgentError& error) {
                sign_in_logger()->info("could not read the sign-in sources: {}", error.what());
            } catch (const broker::ProtocolError& error) {
                sign_in_logger()->info("could not read the sign-in sources: {}", error.what());
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // The lookup ran without the lock, so the flow may have been cancelled or replaced
            // meanwhile; its sources must not land in another flow's record.
            if (flow_ == flow && !flow->stop.is_set()) record_.sources = sources;
        }
        for (;;) {
            // No delay means the code's time is used up. Failed requests also come back here, so
            // an unreachable broker cannot keep the loop going past that point.
            const auto delay = flow->schedule.next_delay(sources_.now());
            if (!delay) {
                reset_if(flow, constants::SIGN_IN_EXPIRED, CODE_RAN_OUT_REASON);
                return;
            }
            // The wait doubles as the cancel check: setting `stop` wakes it at once instead of
            // after the full interval.
            if (flow->stop.wait_for(std::chrono::duration<double>(*delay))) return;

            // Recorded before the request goes out, so the noted time does not include the wait
            // for the answer.
            flow->schedule.record_poll(sources_.now());
            broker::TokenPoll answer;
            try {
                answer = sources_.broker()->device_token(flow->device_code);
            } catch (const LoginRefused& refused) {
                // A refusal is still an answer, so the broker counts as reachable.
                sources_.note_broker(true, std::nullopt);
                if (flow->stop.is_set()) return;
                switch (device_login::outcome_for(refused.error())) {
                    case device_login::POLL_PENDING:
                        // `continue` here moves the enclosing loop on, not the switch, so the next
                        // step is a fresh delay.
                        continue;
                    case device_login::POLL_SLOW_DOWN: {
                        const auto interval = refused.interval()
                                                  ? std::optional<double>(*refused.interval())
                                                  : std::nullopt;
                        // The broker may name an interval or leave it out; the schedule settles
                        // the new spacing and returns it in seconds.
                        const double every = flow->schedule.slow_down(interval);
                        sign_in_logger()->info("broker asked us to slow down; polling every {}s",
                                               every);
                        continue;
                    }
                    case device_login::POLL_EXPIRED:
                        reset_if(flow, constants::SIGN_IN_EXPIRED, refused.reason());
                        return;
                    // Every outcome not listed above ends the flow as denied, so a new kind of
                    // refusal stops the polling until it is given a case of its own.
                    default:
                        reset_if(flow, constants::SIGN_IN_DENIED, refused.reason());
                        return;
                }
            } catch (const AgentError& error) {
                // An unreachable broker does not end the flow.
                sign_in_logger()->info("a sign-in poll did not get an answer: {}", error.what());
                sources_.note_broker(false, error.reason());
                continue;
            } catch (const broker::ProtocolError& error) {
                sign_in_logger()->info("a sign-in poll did not get an answer: {}", error.what());
                sources_.note_broker(false, UNREADABLE_ANSWER_REASON);
                continue;
            }
            sources_.note_broker(true, std::nullopt);
            // A cancel that arrived while the request was out wins even over a grant: nothing is
            // stored or bound.
            if (flow->stop.is_set()) return;
            if (answer.pending) {
                // A pending answer may also carry a new interval; without one the present spacing
                // stays.
                if (answer.interval)
                    flow->schedule.accept_interval(static_cast<double>(*answer.interval));
                continue;
            }
            if (answer.grant) complete(flow, *answer.grant);
            return;
        }
    } catch (const std::exception& error) {
        // Nothing may escape a std::thread's function, or the process terminates. The user sees an
        // unknown state with a request to try again instead of a code that nobody polls.
        log_router::log_exception(sign_in_logger(), log_router::Level::Error,
                                  std::string("the sign-in poll stopped: ") + error.what(), error);
        reset_if(flow, constants::SIGN_IN_UNKNOWN, POLL_STOPPED_REASON);
    }
}

// Turns a grant into a signed-in record: check the device, store the token, bind the identity,
// tell the controller, publish. A failure in the first three steps ends the flow with a reason
// instead.
void SignInSession::complete(const std::shared_ptr<Flow>& flow,
                             const broker::DeviceTokenGrant& grant) {
    const std::string device = sources_.device_id().value_or("");
    // Tested before the token is stored, so a session meant for another device never reaches this
    // one's secrets. A grant that names no device passes.
    if (grant.enrollment_code_device_uuid && *grant.enrollment_code_device_uuid != device) {
        reset_if(flow, constants::SIGN_IN_DENIED, OTHER_DEVICE_REASON);
        return;
    }
    if (flow->stop.is_set()) return;
    try {
        // Stored before the binding, which lets drop_session() find the token in the store and
        // revoke it when the binding is refused.
        secrets::set_secret(secrets::LOGIN_SESSION_TOKEN, grant.session.access_token);
    } catch (const SecretUnavailable& error) {
        reset_if(flow, constants::SIGN_IN_UNKNOWN, error.reason());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // settle() judges the session by this value, not by the record's `expires_at`, which is
        // the code's deadline while a flow waits.
        session_expiry_ = epoch_of(grant.session.expires_at);
    }
    try {
        sources_.broker()->bind_identity(device, grant.enrollment_code);
    } catch (const AgentError& error) {
        sign_in_logger()->warn("signed in but could not bind the identity: {}", error.what());
        drop_session("binding refused");
        reset_if(flow, constants::SIGN_IN_DENIED, error.reason());
        return;
    }
    // Called without the lock, because this source may need the controller's own lock, which has
    // to be taken before this one.
    sources_.signed_in();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A cancel may have come during the binding or the callback; the record then belongs to
        // whoever cancelled.
        if (flow->stop.is_set() || flow_ != flow) return;
        Record record;
        record.state = constants::SIGN_IN_SIGNED_IN;
        record.principal = grant.session.principal;
        record.expires_at = epoch_of(grant.session.expires_at);
        record.checked_at = sources_.now();
        // The record and the slot change under one lock, so nobody sees a signed-in record with a
        // flow still in progress. The thread's own clean-up then finds the slot already empty.
        record_ = std::move(record);
        flow_.reset();
    }
    sign_in_logger()->info("signed in and bound this endpoint to directory user {}",
                           grant.session.directory_user_id.value_or("(none)"));
}

// Tells the broker first, then forgets the token here. `cause` is only used in the log.
void SignInSession::drop_session(const std::string& cause) {
    // If the store cannot be read there is nothing to send to the broker, but the deletion below
    // is still attempted.
    std::optional<std::string> token;
    try {
        token = secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false);
    } catch (const SecretUnavailable&) {
    }
    if (token) {
        try {
            sources_.broker()->session_revoke(*token);
        } catch (const AgentError& error) {
            sign_in_logger()->info("could not revoke the sign-in session ({}): {}", cause,
                                   error.what());
        } catch (const broker::ProtocolError& error) {
            sign_in_logger()->info("could not revoke the sign-in session ({}): {}", cause,
                                   error.what());
        }
    }
    // Whatever the revoke did: a token kept because a revoke failed would be
    // one this device still carries.
    secrets::delete_secret(secrets::LOGIN_SESSION_TOKEN);
    std::lock_guard<std::mutex> lock(mutex_);
    // Without an expiry session_expiry() reports that no session is held.
    session_expiry_.reset();
}

// Signals every flow before joining the first, so the threads wind down together and the waits
// overlap instead of adding up.
void SignInSession::stop() noexcept {
    std::vector<Poll> polls;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is taken out under the lock and joined without it, since each thread needs the
        // lock to finish. A second call finds an empty list and returns at once.
        polls.swap(polls_);
    }
    for (auto& p : polls) p.flow->stop.set();
    // Each poll is bounded by the broker client's timeout.
    for (auto& p : polls)
        if (p.thread.joinable()) p.thread.join();
}

// Empties the slot, stops the flow, then deals with the stored session and resets the record.
Json SignInSession::sign_out(bool cancel_only) {
    std::shared_ptr<Flow> flow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // With the slot empty, a start still asking the broker sees that its placeholder is gone
        // and does not launch a thread.
        flow = std::move(flow_);
        flow_.reset();
    }
    if (flow) {
        flow->stop.set();
        // Waits at most two seconds so the caller is not held up by a slow request. A thread that
        // takes longer can no longer change the record, and its entry in the poll list remains to
        // be joined later. A placeholder is done from the outset and costs no wait.
        flow->done.wait_for(std::chrono::seconds(2));
    }
    if (!cancel_only) drop_session("revoked_by_user");
    reset(constants::SIGN_IN_SIGNED_OUT, std::nullopt);
    return answer();
}

// Ends a session for good: the token goes first, then the controller is told, and last the record
// shows the reason. The caller must not hold the lock, since all three steps take it or call out.
Json SignInSession::lapse(const std::string& sentence) {
    sign_in_logger()->warn("the sign-in session lapsed; dropping the tunnel");
    drop_session("lapsed");
    sources_.lapsed(sentence);
    reset(constants::SIGN_IN_EXPIRED, sentence);
    return Json{{"action", "session_lapsed"}, {"reason", sentence}};
}

// One round of upkeep. The disposition of the expiry, the present time and the last check decides
// whether the session is left alone, dropped, marked unknown or refreshed; the returned `action`
// tells which. Standard exceptions become an unknown answer, so one failed round does not break
// the caller's pass.
Json SignInSession::settle() {
    try {
        const double at = sources_.now();
        std::optional<std::string> token;
        try {
            token = secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false);
        } catch (const SecretUnavailable&) {
        }
        if (!token) return Json{{"action", "no_session"}};
        std::optional<double> expiry, checked;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Both values are copied under one lock, which is released before the broker is
            // called.
            expiry = session_expiry_;
            checked = record_.checked_at;
        }
        switch (device_login::session_disposition(expiry, at, checked)) {
            case device_login::SESSION_LIVE:
                return Json{{"action", "session_live"}};
            case device_login::SESSION_LAPSED:
                return lapse(LAPSED_REASON);
            case device_login::SESSION_UNKNOWN: {
                std::lock_guard<std::mutex> lock(mutex_);
                record_.state = constants::SIGN_IN_UNKNOWN;
                return Json{{"action", "session_unknown"}};
            }
            case device_login::SESSION_REFRESH:
                // The one case that leaves the switch and goes on to ask the broker.
                break;
        }
        broker::LoginSession session;
        try {
            session = sources_.broker()->session_refresh(*token);
        } catch (const LoginRefused& refused) {
            sources_.note_broker(true, std::nullopt);
            // The broker itself has refused the session, so it is dropped even though its own
            // expiry may lie ahead.
            return lapse(refused.reason().empty() ? ENDED_REASON : refused.reason());
        } catch (const std::exception& error) {
            // Before its own expiry a session is unknown, never lapsed, when
            // the broker cannot be asked.
            sign_in_logger()->info("could not refresh the sign-in session: {}", error.what());
            std::lock_guard<std::mutex> lock(mutex_);
            // The token and its expiry stay, so a later pass can try again.
            record_.state = constants::SIGN_IN_UNKNOWN;
            return Json{{"action", "session_unknown"}, {"reason", error.what()}};
        }
        sources_.note_broker(true, std::nullopt);
        std::lock_guard<std::mutex> lock(mutex_);
        session_expiry_ = epoch_of(session.expires_at);
        // Edited in place rather than replaced, so fields the refresh says nothing about keep
        // their values.
        record_.state = constants::SIGN_IN_SIGNED_IN;
        record_.principal = session.principal;
        record_.expires_at = session_expiry_;
        // Clears a sentence left by an earlier state, which would contradict a session that is now
        // confirmed.
        record_.reason.reset();
        // The time taken at the start of the round, before the request went out; the next round's
        // disposition is measured against it.
        record_.checked_at = at;
        return Json{{"action", "session_refreshed"}};
    } catch (const std::exception& error) {
        sign_in_logger()->error("session upkeep failed: {}", error.what());
        return Json{{"action", "session_unknown"}, {"reason", error.what()}};
    }
}

// Sets only the state; the real answer comes from settle().
void SignInSession::note_stored_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    record_.state = constants::SIGN_IN_UNKNOWN;
}

std::optional<double> SignInSession::session_expiry() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return session_expiry_;
}

Json SignInSession::answer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_locked();
}

// The caller must hold the mutex. start() uses this form because it already has the lock, and
// locking a std::mutex twice on one thread is undefined.
Json SignInSession::answer_locked() const {
    const Record& record = record_;
    Json out = object_with_room(11);
    out["state"] = record.state;
    out["user_code"] = text_or_null(record.user_code);
    out["verification_uri"] = text_or_null(record.verification_uri);
    out["verification_uri_complete"] = text_or_null(record.verification_uri_complete);
    // One field with two meanings: the code's deadline while a flow waits, the session's end once
    // signed in.
    out["expires_at"] = record.expires_at ? Json(iso_utc(*record.expires_at)) : Json(nullptr);
    if (record.expires_at) {
        // Cut to whole seconds and never below zero: with 59.4 seconds left the answer says 59,
        // and after the deadline it says 0.
        const double left = std::max(0.0, *record.expires_at - sources_.now());
        out["seconds_remaining"] = static_cast<long long>(std::trunc(left));
    } else {
        out["seconds_remaining"] = nullptr;
    }
    out["principal"] = text_or_null(record.principal);
    out["org_name"] = text_or_null(record.org_name);
    out["sources"] = record.sources;
    out["reason"] = text_or_null(record.reason);
    out["checked_at"] = record.checked_at ? Json(iso_utc(*record.checked_at)) : Json(nullptr);
    return out;
}

}  // namespace quillmarsh::service
