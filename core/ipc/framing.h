// The frame codec both ends of the local channel speak, and the two envelopes.
//
// A frame is a 4-byte big-endian body length followed by the body: the UTF-8
// text of one JSON object. One request frame, one response frame, then the
// service closes the connection. Lengths are checked against MAX_FRAME_BYTES
// before any body is read or written, so a local client cannot make the
// service allocate without bound.
//
// Bytes on the wire are produced by to_wire_json: compact, pure ASCII
// (everything else as \u escapes, surrogate pairs beyond the BMP), keys in
// insertion order, non-finite numbers as the bare tokens NaN, Infinity and
// -Infinity, which decode reads back.
//
// Every framing failure is an IpcValidationError with one of the texts below.
// Stateless; every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::ipc {

inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::uint32_t MAX_FRAME_BYTES = 8388608;

// Containers nested deeper than this are refused as malformed: the writer and
// nlohmann's copies recurse, and a hostile body must not exhaust a thread's stack.
inline constexpr std::size_t MAX_NESTING = 512;

inline constexpr const char* FRAME_TOO_LARGE = "frame too large";
inline constexpr const char* SHORT_HEADER = "short header";
inline constexpr const char* MALFORMED_FRAME = "malformed frame";
inline constexpr const char* FRAME_NOT_OBJECT = "frame is not an object";
inline constexpr const char* CLOSED_MID_FRAME = "connection closed mid-frame";

// The JSON text of `value` under the wire rules. A value nlohmann holds that
// JSON has no form for (binary) is written as a string of its bytes; a
// discarded value cannot be written at all and raises std::invalid_argument
// (deliberately not IpcValidationError: the map is at fault, not the frame).
std::string to_wire_json(const Json& value);

// Header plus body. IpcValidationError "frame too large" when the body exceeds
// the cap; nothing is produced then.
std::string encode(const Json& envelope);

// The body length a header declares. "short header" unless exactly 4 bytes,
// "frame too large" above the cap. 0 is returned as 0.
std::uint32_t frame_length(std::string_view header);

// The envelope a body holds. "frame too large", then "malformed frame" (not
// strict UTF-8, a byte-order mark, not exactly one JSON value, nesting beyond
// MAX_NESTING), then "frame is not an object". A repeated key keeps the last
// value, at the place the key first appeared.
Json decode(std::string_view body);

// {"method", "payload", "session_key", "request_id"} in that order. An absent
// or empty payload becomes {}.
Json build_request(std::string_view method, const Json& payload = Json::object(),
                   const Json& session_key = nullptr, const Json& request_id = nullptr);

// {"request_id", "result", "error", "reason", "status"} in that order.
// Taken by value so that a handler's answer is moved in, not copied.
Json build_response(Json request_id = nullptr, Json result = nullptr, Json error = nullptr,
                    Json reason = nullptr, Json status = nullptr);

// The truth test the envelopes use for "absent or empty": null, false, 0,
// an empty text, an empty list and an empty object are all empty.
bool is_falsy(const Json& value) noexcept;

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quillmarsh::ipc
