// The JSON document type for everything that crosses a boundary (IPC, broker,
// state files). Insertion order is kept: IPC answers are written in the order
// their keys were set.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

// An optional value as JSON: the value, or null when there is none.
template <typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

inline Json text_or_null(const std::optional<std::string>& text) {
    return value_or_null(text);
}
}  // namespace quillmarsh
