/*
 * Looks a named secret up in the process environment first and in the platform's secure store
 * second; writes and deletions touch the store alone. The store is requested afresh for each
 * operation, and no secret is kept here. Reads and writes turn store exceptions into
 * SecretUnavailable with a fixed-word kind, while the delete and availability calls are noexcept
 * and answer false instead. A write goes ahead only after the strict availability judgement has
 * passed.
 */
#include "utils/secrets.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "platform/backends/secure_store.h"
#include "platform/platform_dispatch.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::secrets {

namespace pd = platform_dispatch;

namespace {

log_router::Logger secrets_logger() {
    return log_router::get_logger("misc", "secrets");
}

// The kind of a store failure, in fixed words. Backend text never reaches a
// message: only the kind does, so nothing a store says can carry a secret out.
const char* error_kind(const std::exception& error) {
    if (auto* store_error = dynamic_cast<const pd::SecureStoreError*>(&error))
        return store_error->kind_name();
    if (dynamic_cast<const pd::BackendNotPresent*>(&error) != nullptr) return "store unavailable";
    return "unexpected store error";
}

// The store; null when there is none. Raises when the platform layer failed
// to load it.
std::shared_ptr<pd::SecureStoreBackend> client() {
    return pd::secure_store_backend();
}

// Judges by name alone, for when the store gives no verdict of its own. No store, an empty name or
// a throwing name() all count as unusable. Lowering comes first, so a store named "Null Keyring"
// matches "null" and gives false.
bool lenient_verdict(const std::shared_ptr<pd::SecureStoreBackend>& store) noexcept {
    if (!store) return false;
    try {
        std::string name = store->name();
        if (name.empty()) return false;
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A "no backend" placeholder or a null store answers without
        // storing anything.
        return name.find("fail") == std::string::npos && name.find("null") == std::string::npos;
    } catch (...) {
        return false;
    }
}

}  // namespace

// For "api_key" the result is ENV_PREFIX followed by "API_KEY"; a dash or digit stays as it is.
std::string env_var_for(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return ENV_PREFIX + upper;
}

// A non-empty variable wins and the store is not consulted; an empty variable or stored value
// counts as missing. A store that fails raises even when `required` is false, so nullopt means not
// found, never unreadable.
std::optional<std::string> get_secret(const std::string& name, bool required) {
    if (const char* value = std::getenv(env_var_for(name).c_str());
        value != nullptr && *value != '\0')
        return std::string(value);

    try {
        if (auto store = client()) {
            auto value = store->get(SERVICE_NAME, name);
            if (value && !value->empty()) return value;
        }
    } catch (const std::exception& error) {
        throw SecretUnavailable(
            fmt::format("secure store unreadable for {}: {}", name, error_kind(error)),
            UNREADABLE_REASON);
    }

    if (required)
        throw SecretUnavailable(fmt::format("no stored secret named {}", name),
                                NOT_ENROLLED_REASON);
    return std::nullopt;
}

void set_secret(const std::string& name, const std::string& value) {
    if (value.empty())
        throw SecretUnavailable(fmt::format("refusing to store an empty secret for {}", name));

    std::shared_ptr<pd::SecureStoreBackend> store;
    try {
        store = client();
    } catch (const std::exception& error) {
        throw SecretUnavailable(
            fmt::format("secure store write failed for {}: {}", name, error_kind(error)),
            WRITE_FAILED_REASON);
    }
    if (!store) throw SecretUnavailable("no OS secure store is available", NO_STORE_REASON);
    // Judged before the value is handed over, because a placeholder backend could accept the write
    // and keep nothing.
    if (!strict_store_available())
        throw SecretUnavailable("the selected keyring backend is not fit to hold a credential",
                                UNFIT_STORE_REASON);
    try {
        store->set(SERVICE_NAME, name, value);
    } catch (const std::exception& error) {
        throw SecretUnavailable(
            fmt::format("secure store write failed for {}: {}", name, error_kind(error)),
            WRITE_FAILED_REASON);
    }
}

// True only when the store reports a removal; no store, no such entry and an exception all give
// false. The environment variable is left alone, so get_secret may still return a value
// afterwards.
bool delete_secret(const std::string& name) noexcept {
    try {
        auto store = client();
        if (!store) return false;
        if (store->remove(SERVICE_NAME, name)) return true;
    } catch (...) {
    }
    try {
        secrets_logger()->debug("delete_secret({}): nothing to delete or store errored", name);
    } catch (...) {
    }
    return false;
}

bool store_available() noexcept {
    try {
        return lenient_verdict(client());
    } catch (...) {
        return false;
    }
}

// The store's own verdict decides when it gives one, and the name check otherwise. A throw from
// available() counts as unfit, while a throw from the platform layer leads to store_available(),
// which asks for the store once more.
bool strict_store_available() noexcept {
    std::shared_ptr<pd::SecureStoreBackend> store;
    try {
        store = client();
    } catch (...) {
        // The platform layer gave no verdict; that says nothing against the store.
        return store_available();
    }
    if (!store) return store_available();
    try {
        auto verdict = store->available();
        if (!verdict) return lenient_verdict(store);
        return *verdict;
    } catch (...) {
        try {
            secrets_logger()->debug("platform secure-store judgement failed");
        } catch (...) {
        }
        return false;
    }
}

}  // namespace quillmarsh::secrets
