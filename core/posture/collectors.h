// The machine's own posture signals, from the running platform's collector.
#pragma once

#include "utils/json.h"

namespace quillmarsh::posture::collectors {

// The platform collector's signal map. Never raises: without a collector, or
// when resolving or running it fails, the answer is a map holding only `raw`
// with `collector` null and a `reason`, so every signal reads as undetermined.
Json collect() noexcept;

}  // namespace quillmarsh::posture::collectors
