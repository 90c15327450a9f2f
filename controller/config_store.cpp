/*
 * Keeps the configuration map behind one mutex and hands out copies, so readers on other threads
 * never hold a reference into it. The typed readers go through value(), take the lock only for
 * that lookup and treat a value of the wrong type as absent.
 */
#include "config_store.h"

#include "utils/config.h"

namespace quillmarsh::service {

// Zero, null and empty text, lists or maps are false. Non-empty text is true whatever it says, so
// "false" and "0" both count as true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::optional<http1::Url> ConfigStore::url(const std::string& key) const {
    const Json text = value(key);
    if (!text.is_string()) return std::nullopt;
    try {
        return http1::parse_url(text.get<std::string>());
    } catch (const http1::Error&) {
        return std::nullopt;
    }
}

ConfigStore::ConfigStore(Json config) : config_(std::move(config)) {}

Json ConfigStore::copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

Json ConfigStore::value(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.is_object()) return nullptr;
    const auto it = config_.find(key);
    return it == config_.end() ? Json(nullptr) : *it;
}

std::vector<std::string> ConfigStore::texts(const std::string& key) const {
    std::vector<std::string> out;
    const Json list = value(key);
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::optional<std::string> ConfigStore::device_uuid() const {
    const Json id = value("device_uuid");
    if (id.is_string() && !id.get<std::string>().empty()) return id.get<std::string>();
    return std::nullopt;
}

std::optional<std::string> ConfigStore::broker_host() const {
    const Json url = value("broker_url");
    if (!url.is_string()) return std::nullopt;
    const std::string text = url.get<std::string>();
    const auto scheme = text.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string rest = text.substr(scheme + 3);
    // The path, query and fragment go first, since an "@" in them would otherwise be taken for the
    // end of the user part.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
    } else {
        host = rest.substr(0, rest.find(':'));
    }
    if (host.empty()) return std::nullopt;
    return host;
}

void ConfigStore::save(const Json& values) {
    // Runs first and outside the lock: if it throws, the map in memory stays as it was, and
    // readers do not wait for it.
    config::save_local(values);
    std::lock_guard<std::mutex> lock(mutex_);
    // Merges by top-level key: a nested map is replaced whole, and keys not in values keep what
    // they had.
    for (auto it = values.begin(); it != values.end(); ++it) config_[it.key()] = it.value();
}

}  // namespace quillmarsh::service
