// Sign-in through the device-authorisation grant, and keeping the session
// honest on every pass.
//
// The record is guarded by the sign-in lock. Each flow has its own stop
// signal: once a flow is cancelled it never writes the record again, even
// when its last poll returns late.
#include <pthread.h>

#include <thread>

#include "agent_controller.h"
#include "broker/protocol.h"
#include "identity/device_login.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/event.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace quillmarsh::service {

// Carries a device-code sign-in from its start to a bound session, and keeps the stored session in
// step with the broker. A start claims flow_ with a placeholder, asks for a code, then swaps in a
// real flow that a detached thread polls. A grant stores the token, binds the identity and only
// then marks the record signed in. The sign-in mutex guards the record, flow_, the session expiry
// and the list of poll threads, and is released before each broker call.
struct AgentController::SignInFlow {
    // Set by a sign-out or by shutdown. The poll waits on it between requests, so setting it also
    // ends that wait.
    Event stop;
    // Set once the poll thread has finished with the controller. The thread is detached and cannot
    // be joined, so this is what others wait on.
    Event done;
    std::string device_code;  // opaque; never shown or logged
    std::string user_code;
    // Touched only by the poll thread once that thread runs, so it needs no lock.
    device_login::PollSchedule schedule;
    SignInFlow(std::string code, std::string user, device_login::PollSchedule s)
        : device_code(std::move(code)), user_code(std::move(user)), schedule(s) {}
};

namespace {

log_router::Logger controller_signin_logger() {
    return log_router::get_logger("misc", "sign_in");
}

// Gives seconds since the epoch with fractions, the same scale as now(), so broker expiries and
// local readings can be compared directly.
double epoch_of(broker::UtcTime at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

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
constexpr const char* LAPSED_REASON =
    "Your sign-in ran out. Sign in again to keep using your workplace's applications.";
constexpr const char* ENDED_REASON =
    "Your workplace ended this sign-in. Sign in again to keep using its applications.";

}  // namespace

// Replaces the whole record, so an old user code, link, principal or source list cannot outlive
// the state it belonged to. Only checked_at is carried over. It does not ask which flow is
// current, so poll code uses _reset_sign_in_if instead.
void AgentController::_reset_sign_in(const std::string& state,
                                     const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(sign_in_mutex_);
    SignInRecord fresh;
    fresh.state = state;
    fresh.reason = reason;
    fresh.checked_at = sign_in_.checked_at;
    sign_in_ = std::move(fresh);
}

// The variant for code acting on behalf of a flow. It returns false and changes nothing if that
// flow was stopped or is no longer in flow_. Both tests and the write share one lock, so a
// sign-out that has already taken the flow cannot have its record overwritten.
bool AgentController::_reset_sign_in_if(const std::shared_ptr<SignInFlow>& flow,
                                        const std::string& state,
                                        const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(sign_in_mutex_);
    if (flow->stop.is_set() || flow_ != flow) return false;
    SignInRecord fresh;
    fresh.state = state;
    fresh.reason = reason;
    fresh.checked_at = sign_in_.checked_at;
    sign_in_ = std::move(fresh);
    // Every reset of a flow's record ends that flow; a new start may follow
    // at once.
    flow_.reset();
    return true;
}

Json AgentController::sign_in_start() {
    const auto device = device_uuid();
    if (!device) throw NotEnrolled("sign-in needs a device identity", NOT_SET_UP_REASON);
    // Claim the slot first, so two starts cannot both succeed.
    auto placeholder = std::make_shared<SignInFlow>("", "", device_login::PollSchedule(1, 0, 0));
    placeholder->done.set();  // it has no thread for a sign-out to wait for
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        // flow_ catches a start that is still asking the broker and has not written its record
        // yet; the state catches a record that already says waiting.
        if (flow_ || sign_in_.state == constants::SIGN_IN_WAITING)
            throw AgentError("a sign-in is already in progress", ALREADY_WAITING_REASON);
        flow_ = placeholder;
    }
    broker::DeviceAuthorization auth;
    try {
        const Json cfg = config_copy();
        const std::optional<std::string> hostname =
            cfg["hostname"].is_string()
                ? std::optional<std::string>(cfg["hostname"].get<std::string>())
                : std::nullopt;
        try {
            auth = broker()->device_authorize(dryrun::platform_id(), hostname);
        } catch (const broker::ProtocolError& error) {
            // Turned into a broker error so that the caller gets a sentence fit for the user, as
            // with other refusals.
            throw BrokerError(std::string("sign-in answer refused: ") + error.what(),
                              UNREADABLE_ANSWER_REASON);
        }
    } catch (...) {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        // Frees the slot after any failure, or each later start would be refused. The comparison
        // matters because a sign-out may have emptied the slot meanwhile and another start may
        // have claimed it.
        if (flow_ == placeholder) flow_.reset();
        throw;
    }
    _note_broker(true);
    const double start = now();
    auto flow = std::make_shared<SignInFlow>(
        auth.device_code, auth.user_code,
        device_login::PollSchedule(auth.interval, epoch_of(auth.expires_at), start));
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        // Cancelled while the broker was being asked: the flow never starts.
        if (flow_ != placeholder) return sign_in_answer_locked();
        SignInRecord record;
        record.state = constants::SIGN_IN_WAITING;
        record.user_code = auth.user_code;
        record.verification_uri = auth.verification_uri;
        record.verification_uri_complete = auth.verification_uri_complete;
        record.expires_at = flow->schedule.deadline();
        record.checked_at = sign_in_.checked_at;
        sign_in_ = std::move(record);
        flow_ = flow;
        // Drops flows whose threads have finished, so the list does not grow with each sign-in.
        std::erase_if(poll_threads_, [](const auto& f) { return f->done.is_set(); });
        // Listed under the lock and before the thread exists, so a shutdown that copies the list
        // afterwards also waits for this flow.
        poll_threads_.push_back(flow);
    }
    // The thread uses this, so the controller has to outlive it; done tells a waiter when that use
    // is over.
    std::thread([this, flow] {
        pthread_setname_np(pthread_self(), "sign-in-poll");
        _poll(flow);
        {
            std::lock_guard<std::mutex> lock(sign_in_mutex_);
            // Some ways out of _poll leave flow_ set. It is cleared only if it is still this flow,
            // so a newer sign-in keeps its slot.
            if (flow_ == flow) flow_.reset();
        }
        // Must stay last: a waiter may go on to tear down the controller as soon as this is set,
        // and nothing after it touches the controller.
        flow->done.set();
    }).detach();
    return sign_in_state();
}

// Looks up the sign-in sources once, then waits and polls until the schedule gives no further
// delay, the flow is stopped, or an answer settles it. The wait comes before each request, the
// first included. The flow is held by value, so it stays alive after flow_ moves on.
void AgentController::_poll(std::shared_ptr<SignInFlow> flow) {
    try {
        if (!flow->user_code.empty()) {
            Json sources = Json::array();
            try {
                sources = broker()->device_lookup(flow->user_code);
                // An answer of the wrong shape is treated like an empty list; the sources are
                // extra detail, and a failed lookup does not end the sign-in.
                if (!sources.is_array()) sources = Json::array();
            } catch (const AgentError& error) {
                controller_signin_logger()->info("could not read the sign-in sources: {}",
                                                 error.what());
            } catch (const broker::ProtocolError& error) {
                controller_signin_logger()->info("could not read the sign-in sources: {}",
                                                 error.what());
            }
            std::lock_guard<std::mutex> lock(sign_in_mutex_);
            // Tested again under the lock, since the flow may have been cancelled or replaced
            // while the lookup was running.
            if (flow_ == flow && !flow->stop.is_set()) sign_in_.sources = sources;
        }
        for (;;) {
            const auto delay = flow->schedule.next_delay(now());
            // No delay means the schedule has no time left for another poll, so the code is
            // reported as expired without asking the broker again.
            if (!delay) {
                _reset_sign_in_if(flow, constants::SIGN_IN_EXPIRED, CODE_RAN_OUT_REASON);
                return;
            }
            if (flow->stop.wait_for(std::chrono::duration<double>(*delay))) return;

            // Recorded before the request, so a poll that is refused or gets no answer still
            // counts towards the spacing.
            flow->schedule.record_poll(now());
            broker::TokenPoll poll;
            try {
                poll = broker()->device_token(flow->device_code);
            } catch (const LoginRefused& refused) {
                // A refusal is still an answer, so the broker counts as reachable even when the
                // sign-in is turned down.
                _note_broker(true);
                if (flow->stop.is_set()) return;
                switch (device_login::outcome_for(refused.error())) {
                    case device_login::POLL_PENDING:
                        // Inside the switch, continue applies to the enclosing loop, so this goes
                        // back to work out the next delay.
                        continue;
                    case device_login::POLL_SLOW_DOWN: {
                        // When the refusal names no interval, the empty value leaves the new pace
                        // to the schedule.
                        const auto interval = refused.interval()
                                                  ? std::optional<double>(*refused.interval())
                                                  : std::nullopt;
                        const double every = flow->schedule.slow_down(interval);
                        controller_signin_logger()->info(
                            "broker asked us to slow down; polling every {}s", every);
                        continue;
                    }
                    case device_login::POLL_EXPIRED:
                        _reset_sign_in_if(flow, constants::SIGN_IN_EXPIRED, refused.reason());
                        return;
                    default:
                        // Any outcome not handled above ends the flow as denied, so an unfamiliar
                        // refusal cannot keep the thread polling.
                        _reset_sign_in_if(flow, constants::SIGN_IN_DENIED, refused.reason());
                        return;
                }
            } catch (const AgentError& error) {
                // An unreachable broker does not end the flow.
                controller_signin_logger()->info("a sign-in poll did not get an answer: {}",
                                                 error.what());
                _note_broker(false, error.reason());
                continue;
            } catch (const broker::ProtocolError& error) {
                controller_signin_logger()->info("a sign-in poll did not get an answer: {}",
                                                 error.what());
                _note_broker(false, UNREADABLE_ANSWER_REASON);
                continue;
            }
            _note_broker(true);
            // The request may have taken a while; a flow stopped in the meantime must not go on to
            // complete.
            if (flow->stop.is_set()) return;
            if (poll.pending) {
                // Pending can arrive as a refusal, handled above, or as an ordinary answer. The
                // ordinary form may also carry a new interval for the schedule.
                if (poll.interval)
                    flow->schedule.accept_interval(static_cast<double>(*poll.interval));
                continue;
            }
            if (poll.grant) _complete_sign_in(flow, *poll.grant);
            return;
        }
    } catch (const std::exception& error) {
        // An exception that left the thread's function would end the whole process, so it is
        // logged here and the record moves to unknown, with a reason that asks the user to try
        // again.
        log_router::log_exception(controller_signin_logger(), log_router::Level::Error,
                                  std::string("the sign-in poll stopped: ") + error.what(), error);
        _reset_sign_in_if(flow, constants::SIGN_IN_UNKNOWN, POLL_STOPPED_REASON);
    }
}

// Works in an order that lets each failure stop cleanly: check the device, store the token, bind
// the identity, lift the pause, then write the record. Nobody sees signed in before the binding
// has succeeded.
void AgentController::_complete_sign_in(const std::shared_ptr<SignInFlow>& flow,
                                        const broker::DeviceTokenGrant& grant) {
    const std::string device = device_uuid().value_or("");
    // A grant made for another device is refused before its token is stored. A grant that names no
    // device goes on to the binding.
    if (grant.enrollment_code_device_uuid && *grant.enrollment_code_device_uuid != device) {
        _reset_sign_in_if(flow, constants::SIGN_IN_DENIED, OTHER_DEVICE_REASON);
        return;
    }
    if (flow->stop.is_set()) return;
    try {
        // Stored before the binding, so a device that cannot keep the session never binds an
        // identity to it.
        secrets::set_secret(secrets::LOGIN_SESSION_TOKEN, grant.session.access_token);
    } catch (const SecretUnavailable& error) {
        _reset_sign_in_if(flow, constants::SIGN_IN_UNKNOWN, error.reason());
        return;
    }
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        session_expiry_ = epoch_of(grant.session.expires_at);
    }
    try {
        broker()->bind_identity(device, grant.enrollment_code);
    } catch (const AgentError& error) {
        controller_signin_logger()->warn("signed in but could not bind the identity: {}",
                                         error.what());
        // Comes before the reset. The reset frees the slot, and a new sign-in could then store its
        // own token, which this call would delete.
        _drop_session("binding refused");
        _reset_sign_in_if(flow, constants::SIGN_IN_DENIED, error.reason());
        return;
    }
    {
        // A pause meant to last until the user signs in again ends here.
        std::lock_guard<std::mutex> lock(display_mutex_);
        display_.paused_until.reset();
    }
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        if (flow->stop.is_set() || flow_ != flow) return;
        SignInRecord record;
        record.state = constants::SIGN_IN_SIGNED_IN;
        record.principal = grant.session.principal;
        record.expires_at = epoch_of(grant.session.expires_at);
        // A completed sign-in counts as a fresh check, whereas the resets carry the earlier time
        // forward. settle_session later passes this value on when it decides what to do with the
        // session.
        record.checked_at = now();
        sign_in_ = std::move(record);
        flow_.reset();
    }
    controller_signin_logger()->info("signed in and bound this endpoint to directory user {}",
                                     grant.session.directory_user_id.value_or("(none)"));
}

// Tells the broker first, while the token can still be read, then deletes the local copy and
// forgets the expiry. The caller must not hold the sign-in mutex, because it is taken here and is
// not recursive.
void AgentController::_drop_session(const std::string& cause) {
    std::optional<std::string> token;
    try {
        // If the store cannot be read there is no token to revoke, so the broker call is skipped
        // and the local delete is still tried.
        token = secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false);
    } catch (const SecretUnavailable&) {
    }
    if (token) {
        try {
            broker()->session_revoke(*token);
        } catch (const AgentError& error) {
            controller_signin_logger()->info("could not revoke the sign-in session ({}): {}", cause,
                                             error.what());
        } catch (const broker::ProtocolError& error) {
            controller_signin_logger()->info("could not revoke the sign-in session ({}): {}", cause,
                                             error.what());
        }
    }
    // Whatever the revoke did: a token kept because a revoke failed would be
    // one this device still carries.
    secrets::delete_secret(secrets::LOGIN_SESSION_TOKEN);
    std::lock_guard<std::mutex> lock(sign_in_mutex_);
    session_expiry_.reset();
}

void AgentController::_stop_poll_threads() noexcept {
    std::vector<std::shared_ptr<SignInFlow>> flows;
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        // Works on a copy because the poll threads need this lock in order to finish; waiting with
        // it held would deadlock.
        flows = poll_threads_;
    }
    // Every flow is told to stop before any is waited for, so they wind down side by side rather
    // than one after another.
    for (auto& flow : flows) flow->stop.set();
    // Each poll is bounded by the broker client's timeout.
    for (auto& flow : flows) flow->done.wait();
}

// Cancels a flow in progress and, unless cancel_only is set, also revokes and deletes the stored
// session. The record is reset to signed out in both cases.
Json AgentController::sign_out(bool cancel_only) {
    std::shared_ptr<SignInFlow> flow;
    {
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        // Taking the flow out of flow_ under the lock is what silences it: from here its
        // conditional resets find that it is no longer current.
        flow = std::move(flow_);
        flow_.reset();
    }
    if (flow) {
        flow->stop.set();
        // The wait is only a courtesy. After two seconds the sign-out goes on, since a late poll
        // can no longer reset the record.
        flow->done.wait_for(std::chrono::seconds(2));
    }
    if (!cancel_only) _drop_session("revoked_by_user");
    _reset_sign_in(constants::SIGN_IN_SIGNED_OUT, std::nullopt);
    return sign_in_state();
}

// Drops the session, takes the tunnel down, reconciles the kill switch and then writes the record.
// The two middle stages catch their own errors, so a tunnel that fails to come down does not keep
// the kill switch from being reconciled.
Json AgentController::_session_lapsed(const std::string& sentence) {
    controller_signin_logger()->warn("the sign-in session lapsed; dropping the tunnel");
    _drop_session("lapsed");
    try {
        _apply(state_machine::EV_SESSION_LAPSED, sentence);
    } catch (const std::exception& error) {
        controller_signin_logger()->error(
            "could not take the tunnel down after a lapsed sign-in: {}", error.what());
    }
    try {
        _reconcile_kill_switch();
    } catch (const std::exception& error) {
        controller_signin_logger()->error(
            "could not reconcile the kill switch after a lapsed sign-in: {}", error.what());
    }
    // Written last and whether or not the stages above succeeded, so the user is still told to
    // sign in again.
    _reset_sign_in(constants::SIGN_IN_EXPIRED, sentence);
    return Json{{"action", "session_lapsed"}, {"reason", sentence}};
}

// Decides from the stored token, its expiry and the time of the last check whether to do nothing,
// lapse the session or refresh it. Standard exceptions become a session_unknown result, so they do
// not stop the caller's pass.
Json AgentController::settle_session() {
    try {
        const double at = now();
        std::optional<std::string> token;
        try {
            token = secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false);
        } catch (const SecretUnavailable&) {
        }
        // An unreadable store ends here just like an absent token, and the record is left alone.
        if (!token) return Json{{"action", "no_session"}};
        std::optional<double> expiry, checked;
        {
            // Both values are copied under one lock so they belong together, and the lock is gone
            // before the broker is asked.
            std::lock_guard<std::mutex> lock(sign_in_mutex_);
            expiry = session_expiry_;
            checked = sign_in_.checked_at;
        }
        switch (device_login::session_disposition(expiry, at, checked)) {
            case device_login::SESSION_LIVE:
                return Json{{"action", "session_live"}};
            case device_login::SESSION_LAPSED:
                return _session_lapsed(LAPSED_REASON);
            case device_login::SESSION_UNKNOWN: {
                std::lock_guard<std::mutex> lock(sign_in_mutex_);
                // Only the state changes; the principal and expiry stay, ready for a later refresh
                // to confirm.
                sign_in_.state = constants::SIGN_IN_UNKNOWN;
                return Json{{"action", "session_unknown"}};
            }
            case device_login::SESSION_REFRESH:
                break;
        }
        broker::LoginSession session;
        try {
            session = broker()->session_refresh(*token);
        } catch (const LoginRefused& refused) {
            _note_broker(true);
            // A refusal means the broker answered and will not renew, so the session lapses even
            // if its own expiry is still ahead. An empty reason is replaced by a general sentence.
            return _session_lapsed(refused.reason().empty() ? ENDED_REASON : refused.reason());
        } catch (const std::exception& error) {
            // Before its own expiry a session is unknown, never lapsed, when
            // the broker cannot be asked.
            controller_signin_logger()->info("could not refresh the sign-in session: {}",
                                             error.what());
            std::lock_guard<std::mutex> lock(sign_in_mutex_);
            sign_in_.state = constants::SIGN_IN_UNKNOWN;
            return Json{{"action", "session_unknown"}, {"reason", error.what()}};
        }
        _note_broker(true);
        std::lock_guard<std::mutex> lock(sign_in_mutex_);
        session_expiry_ = epoch_of(session.expires_at);
        sign_in_.state = constants::SIGN_IN_SIGNED_IN;
        sign_in_.principal = session.principal;
        sign_in_.expires_at = session_expiry_;
        sign_in_.reason.reset();
        // Uses the time read at the start of the call, not when the answer came, so a slow refresh
        // does not count as more recent than it was.
        sign_in_.checked_at = at;
        return Json{{"action", "session_refreshed"}};
    } catch (const std::exception& error) {
        controller_signin_logger()->error("session upkeep failed: {}", error.what());
        return Json{{"action", "session_unknown"}, {"reason", error.what()}};
    }
}

}  // namespace quillmarsh::service
