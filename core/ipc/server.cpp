/*
 * Routes decoded requests to a table of handlers and turns each outcome, including exceptions,
 * into a response envelope. The transport calls a closure made in start(), which refuses once
 * stopping is set and otherwise calls route(); dispatch() reaches route() directly. There the peer
 * is checked first, then the method name, the handler lookup and the payload, and only then does
 * the handler run. The closure and the server share ownership of the table and the flag, so both
 * outlive whichever goes first.
 */
#include "ipc/server.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "ipc/framing.h"
#include "ipc/validators.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::ipc {

// The table is filled in the constructor and only read after that, so threads use it without a
// lock; stopping is the one member that changes while requests run, and is atomic for that reason.
struct IpcServer::Shared {
    HandlerTable handlers;
    // Set before the transport is stopped: a request it reads meanwhile is
    // answered, not run, since what it would act on is being torn down.
    std::atomic<bool> stopping{false};
};

namespace {

log_router::Logger server_logger() {
    return log_router::get_logger("ipc", "server");
}

// Tab and newline are not listed because clean_reason has dropped every byte below 32 before it
// asks.
bool is_unicode_space(std::uint32_t cp) {
    return cp == ' ' || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

Json route(const HandlerTable& handlers, const Json& request,
           const std::optional<PeerCredentials>& peer) {
    // Read first so that refusals carry the id too and the caller can match them to its request.
    const Json request_id = json_member(request, "request_id");
    if (!peer) {
        server_logger()->error(
            "dispatch called with no authenticated peer; refusing \u2014 the transport must "
            "authenticate first");
        return build_response(request_id, nullptr, "unauthorized");
    }
    try {
        const std::string name = validators::validate_method(json_member(request, "method"));
        const auto handler = handlers.find(name);
        if (handler == handlers.end()) return build_response(request_id, nullptr, "unknown method");
        Json payload = json_member(request, "payload");
        // null, false, 0, "" and [] all count as an empty payload here; a non-empty list or text
        // is refused, so a handler is always given an object.
        if (is_falsy(payload))
            payload = Json::object();
        else if (!payload.is_object())
            return build_response(request_id, nullptr, "invalid payload");
        return build_response(request_id, handler->second(payload));
    } catch (const IpcValidationError& error) {
        return build_response(request_id, nullptr, error.what());
    } catch (const AgentError& error) {
        server_logger()->info("IPC handler refused: {}", error.what());
        Json status = nullptr;
        if (const auto* broker = dynamic_cast<const BrokerError*>(&error)) {
            if (broker->status()) status = *broker->status();
        } else if (const auto* login = dynamic_cast<const LoginRefused*>(&error)) {
            if (login->status()) status = *login->status();
        }
        return build_response(request_id, nullptr, "refused", clean_reason(error.reason()), status);
    } catch (const std::exception& error) {
        // The details go to the log only; the caller learns no more than "internal error".
        log_router::log_exception(server_logger(), log_router::Level::Error, "IPC handler raised",
                                  error);
        return build_response(request_id, nullptr, "internal error");
    } catch (...) {
        server_logger()->error("IPC handler raised\nunknown exception");
        return build_response(request_id, nullptr, "internal error");
    }
}

}  // namespace

bool peer_is_authorized(std::optional<std::int64_t> peer_uid, std::int64_t service_uid,
                        const std::set<std::int64_t>& group_uids) {
    // Must come first, since the lines below dereference the uid. With service uid 500 and group
    // uids {1001}, the uids 0, 500 and 1001 are admitted and 1002 is not.
    if (!peer_uid) return false;
    if (*peer_uid == 0) return true;
    if (*peer_uid == service_uid) return true;
    return group_uids.count(*peer_uid) > 0;
}

Json clean_reason(const Json& reason) {
    if (!reason.is_string()) return nullptr;
    const std::string& text = reason.get_ref<const std::string&>();
    // Drop the control bytes, then cut to whole characters.
    std::string kept;
    kept.reserve(text.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Dropping single bytes cannot split a character, since every byte of a multi-byte UTF-8
        // sequence is 128 or above. Nothing replaces them: "a\nb" becomes "ab".
        if (byte < 32 || byte == 127) continue;
        // Only bytes that begin a character are counted, and the loop ends at the start of
        // character 301, so the last kept character has all its bytes.
        if ((byte & 0xC0) != 0x80) {
            if (chars == MAX_REASON_CHARS) break;
            ++chars;
        }
        kept += text[i];
    }
    // Trim white space from both ends, by whole characters.
    std::vector<std::pair<std::size_t, std::uint32_t>> points;  // (offset, code point)
    for (std::size_t i = 0; i < kept.size();) {
        const auto b0 = static_cast<unsigned char>(kept[i]);
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        std::uint32_t cp = len == 1   ? b0
                           : len == 2 ? (b0 & 0x1F)
                           : len == 3 ? (b0 & 0x0F)
                                      : (b0 & 0x07);
        for (std::size_t k = 1; k < len && i + k < kept.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(kept[i + k]) & 0x3F);
        points.emplace_back(i, cp);
        i += len;
    }
    std::size_t first = 0, last = points.size();
    while (first < last && is_unicode_space(points[first].second)) ++first;
    while (last > first && is_unicode_space(points[last - 1].second)) --last;
    if (first == last) return nullptr;
    const std::size_t begin = points[first].first;
    // last is one past the final kept character, so its offset is where the text ends. For "  no
    // " first is 2 and last is 4, which cuts bytes 2 to 4 and leaves "no".
    const std::size_t end = last == points.size() ? kept.size() : points[last].first;
    return kept.substr(begin, end - begin);
}

IpcServer::IpcServer(HandlerTable handlers, IpcServerOptions options)
    : IpcServer(std::move(handlers), make_platform_transport(options)) {}

IpcServer::IpcServer(HandlerTable handlers, std::unique_ptr<ServerTransport> transport)
    : shared_(std::make_shared<Shared>()), transport_(std::move(transport)) {
    // Checked before endpoint_path() is called on it below.
    if (!transport_) throw std::invalid_argument("an IpcServer needs a transport");
    shared_->handlers = std::move(handlers);
    path_ = transport_->endpoint_path();
}

IpcServer::~IpcServer() {
    // An exception leaving a destructor would end the process, so it is swallowed.
    if (started_ && !stopped_) {
        try {
            stop();
        } catch (...) {
        }
    }
}

std::size_t IpcServer::active_connections() const {
    return transport_->active_connections();
}

Json IpcServer::dispatch(const Json& request, const std::optional<PeerCredentials>& peer) const {
    // The stopping flag is not consulted on this path, so a direct call still runs its handler
    // after stop().
    return route(shared_->handlers, request, peer);
}

void IpcServer::start() {
    if (started_) throw std::logic_error("an IpcServer is started once");
    // Set before the transport starts: if that throws, a second start() is still refused and the
    // destructor still stops the transport.
    started_ = true;
    // The transport's threads hold the shared state, never this object.
    transport_->start(
        [shared = shared_](const Json& request, const std::optional<PeerCredentials>& peer) {
            if (shared->stopping.load())
                return build_response(json_member(request, "request_id"), nullptr, "refused",
                                      SERVICE_STOPPING);
            return route(shared->handlers, request, peer);
        });
}

bool IpcServer::stop() {
    // A repeated call does not wait again; it reports whether connections are left now.
    if (stopped_) return active_connections() == 0;
    stopped_ = true;
    // The flag must be set before the transport stops, or a request read during the wait would
    // still be run.
    shared_->stopping.store(true);
    return transport_->stop();
}

}  // namespace quillmarsh::ipc
