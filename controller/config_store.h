// The configuration map every concern of the controller reads: loaded once
// at construction, read as copies, and changed only through save(), which
// writes base.local.json before the held map, so what is held never runs
// ahead of what a restart would load.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/http1.h"
#include "utils/json.h"

namespace quillmarsh::service {

// Configuration values are not type-checked on load; readers take them the
// way a truth test would (null, 0, "" and empty lists are false).
bool truthy(const Json& value);

class ConfigStore {
  public:
    explicit ConfigStore(Json config);

    Json copy() const;
    // The value under `key`, or null.
    Json value(const std::string& key) const;
    // The string members of the list under `key`.
    std::vector<std::string> texts(const std::string& key) const;
    std::optional<std::string> device_uuid() const;
    // The broker's host name from broker_url, without brackets or port.
    std::optional<std::string> broker_host() const;
    // The URL under `key` (the broker's, the captive probe's), or none when
    // it cannot be read.
    std::optional<http1::Url> url(const std::string& key) const;
    // Persists `values` (an object) to the local file, then holds them.
    void save(const Json& values);

  private:
    mutable std::mutex mutex_;
    Json config_;
};

}  // namespace quillmarsh::service
