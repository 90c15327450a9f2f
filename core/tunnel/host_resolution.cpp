/*
 * Turns host names into numeric addresses with one detached thread per name, and answers from a
 * shared table that keeps the last non-empty result of each. resolve_all starts the lookups not
 * already running, sleeps on a condition variable until its names are done or the deadline passes,
 * then reads the table through cached_map. One mutex guards the table and the in-flight set, and
 * it is not held while a lookup runs.
 */
#include "tunnel/host_resolution.h"

#include "utils/socket_headers.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quillmarsh::host_resolution {

std::vector<std::string> system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    net_socket::startup();
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
    std::vector<std::string> out;
    for (const addrinfo* item = found; item != nullptr; item = item->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* where = nullptr;
        if (item->ai_family == AF_INET)
            where = &reinterpret_cast<const sockaddr_in*>(item->ai_addr)->sin_addr;
        else if (item->ai_family == AF_INET6)
            where = &reinterpret_cast<const sockaddr_in6*>(item->ai_addr)->sin6_addr;
        // Families other than IPv4 and IPv6 leave the pointer null and are skipped.
        if (where == nullptr || ::inet_ntop(item->ai_family, where, text, sizeof text) == nullptr)
            continue;
        bool seen = false;
        for (const auto& known : out) seen = seen || known == text;
        if (!seen) out.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return out;
}

bool is_address_literal(const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    // inet_pton answers 1 for a valid address, 0 for malformed text and -1 for an unsupported
    // family, hence the comparison with 1. The buffer fits the larger of the two forms.
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Lives as long as the longest-running lookup thread, which may outlast both
// the batch that started it and the resolver itself.
struct HostResolver::Shared {
    Lookup lookup;
    std::mutex mutex;
    std::condition_variable answered;
    // Entries are never empty lists and do not expire; a later good answer replaces them.
    std::map<std::string, std::vector<std::string>> held;
    std::set<std::string> in_flight;
};

HostResolver::HostResolver(Lookup lookup) : shared_(std::make_shared<Shared>()) {
    shared_->lookup = lookup ? std::move(lookup) : Lookup(system_lookup);
}

HostResolver::~HostResolver() = default;

Json HostResolver::resolve_all(const std::vector<std::string>& names, double budget_seconds) {
    // A zero or negative budget still starts the lookups but returns what is held without waiting.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(budget_seconds > 0 ? budget_seconds : 0));
    std::vector<std::string> waiting;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        for (const auto& name : names) {
            if (name.empty() || is_address_literal(name)) continue;
            // Added before the in-flight test, so this batch also waits for a lookup that another
            // call started.
            waiting.push_back(name);
            // One lookup per name at a time: a resolver that hangs must not
            // collect a new stuck thread on every pass.
            if (!shared_->in_flight.insert(name).second) continue;
            // The thread owns a reference of its own; capturing this would dangle once the
            // resolver is destroyed.
            std::shared_ptr<Shared> shared = shared_;
            std::thread([shared, name] {
                std::vector<std::string> answer;
                // An exception leaving a thread function would end the process.
                try {
                    answer = shared->lookup(name);
                } catch (...) {
                    answer.clear();
                }
                // Storing the answer and clearing the in-flight mark under one lock means a woken
                // waiter finds the answer already in the table.
                std::lock_guard<std::mutex> done(shared->mutex);
                if (!answer.empty()) shared->held[name] = std::move(answer);
                shared->in_flight.erase(name);
                shared->answered.notify_all();
            }).detach();
        }
    }
    // Wait until none of this batch's names is still being looked up.
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->answered.wait_until(lock, deadline, [&] {
        for (const auto& name : waiting)
            if (shared_->in_flight.count(name) != 0) return false;
        return true;
    });
    // cached takes this non-recursive mutex again for each name, so it must be released first.
    lock.unlock();
    return cached_map(names);
}

std::vector<std::string> HostResolver::cached(const std::string& name) const {
    if (is_address_literal(name)) return {name};
    std::lock_guard<std::mutex> lock(shared_->mutex);
    const auto found = shared_->held.find(name);
    return found == shared_->held.end() ? std::vector<std::string>{} : found->second;
}

Json HostResolver::cached_map(const std::vector<std::string>& names) const {
    Json out = Json::object();
    for (const auto& name : names) {
        if (name.empty() || out.contains(name)) continue;
        const auto addresses = cached(name);
        // A name without addresses is left out, not mapped to an empty list.
        if (!addresses.empty()) out[name] = addresses;
    }
    return out;
}

std::vector<std::string> HostResolver::resolve(const std::string& name, double budget_seconds) {
    resolve_all({name}, budget_seconds);
    return cached(name);
}

}  // namespace quillmarsh::host_resolution
