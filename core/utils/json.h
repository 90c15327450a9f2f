// The JSON document type for everything that crosses a boundary (IPC, broker,
// state files). Insertion order is kept: IPC answers are written in the order
// their keys were set.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "utils/text.h"

namespace quillmarsh {
using Json = nlohmann::ordered_json;

// An empty object with room for `members`. An object is a vector of pairs
// with a const key, so each time it grows it copies every member, nested
// values and all: objects built member by member on a hot path (the status
// answer, IPC responses, flow rows) reserve first.
inline Json object_with_room(std::size_t members) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(members);
    return out;
}

// The member `key` of `object`, or null when `object` is not an object or has
// no such member: documents from outside are read without trusting their shape.
inline Json json_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The text at `key` of `object`, or empty when `object` is not an object, has
// no such member, or holds something other than text there.
inline std::string text_of(const Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An optional value as JSON: the value, or null when there is none.
template <typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

inline Json text_or_null(const std::optional<std::string>& text) {
    return value_or_null(text);
}

namespace text {
// A value written as a literal in a message (the %r of the log format): text
// as text::repr quotes it, null as null, true and false as such, anything
// else as its JSON form. Never Python's None/True/False.
inline std::string repr_value(const Json& value) {
    if (value.is_string()) return text::repr(value.get_ref<const std::string&>());
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The value as plain text (the %s of the log format): text as it stands,
// anything else (null included) as its JSON form.
inline std::string as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What a refusal line shows of a value from outside: text as it stands,
// anything else as its JSON form, cut after `max_bytes` with "..." added, and
// control characters as '?', so a hostile value can neither fill a log line
// nor break it.
inline std::string shown_value(const Json& value, std::size_t max_bytes = 64) {
    std::string text = as_text(value);
    if (text.size() > max_bytes) {
        text.resize(max_bytes);
        text += "...";
    }
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}
}  // namespace text
}  // namespace quillmarsh
