// The JSON document type for everything that crosses a boundary (IPC, broker,
// state files). Insertion order is kept: IPC answers are written in the order
// their keys were set.
#pragma once

#include <nlohmann/json.hpp>

namespace quillmarsh {
using Json = nlohmann::ordered_json;
}  // namespace quillmarsh
