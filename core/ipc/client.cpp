#include "ipc/client.h"

#include "ipc/contract.h"

#include <cstring>
#include <random>
#include <system_error>

#include "ipc/framing.h"
#include "ipc/server.h"
#include "ipc/transport.h"

namespace quillmarsh::ipc {

std::string pipe_name() {
    return PIPE_NAME;
}

std::string new_request_id() {
    static thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes + i, &word, 8);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xF];
    }
    return text;
}

Json result_or_raise(const Json& response) {
    const Json error = response.is_object() ? response.value("error", Json(nullptr)) : Json();
    // An error that is not text (true, a number, a map) is no answer a service
    // of ours gives: it is never read as success.
    if (!error.is_null() && !error.is_string())
        throw AgentError("ipc error: malformed error field", UNEXPLAINED_REASON);
    // A failure is exactly an error that is a non-empty text.
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
        const Json reason = response.value("reason", Json(nullptr));
        std::string sentence = UNEXPLAINED_REASON;
        if (reason.is_string()) {
            const std::string& text = reason.get_ref<const std::string&>();
            if (text.find_first_not_of(" \t\n\r\v\f") != std::string::npos) sentence = text;
        }
        const std::string message = "ipc error: " + error.get<std::string>();
        const Json status = response.value("status", Json(nullptr));
        if (status.is_number_integer())
            throw BrokerError(message, sentence, static_cast<int>(status.get<std::int64_t>()));
        throw AgentError(message, sentence);
    }
    return response.value("result", Json(nullptr));
}

IpcClient::IpcClient(std::optional<std::string> endpoint, Seconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

Json IpcClient::request(std::string_view method, const Json& payload,
                        std::optional<Seconds> timeout) const {
    Seconds wait = timeout_;
    if (timeout && timeout->count() > 0) {
        wait = *timeout;
    } else if (const auto longer = contract::client_timeout(method)) {
        // A self-check or an upload may honestly take longer than the default.
        wait = std::max(timeout_, Seconds(*longer));
    }
    // Over the cap this fails here, before any connection is made.
    const std::string frame =
        encode(build_request(method, payload, nullptr, Json(new_request_id())));
    return result_or_raise(decode(platform_exchange(endpoint_, frame, wait)));
}

}  // namespace quillmarsh::ipc
