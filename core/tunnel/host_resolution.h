// Host names to addresses, for routes and for the kill switch's exceptions.
//
// Lookups run on their own threads and are waited for within one budget per
// batch, however many names it holds: a resolver that never answers costs
// the caller the budget, never a hang. A name whose lookup is still running
// when the budget ends keeps resolving in the background and its answer is
// kept for the next caller. The last good answer for each name is held; a
// failed lookup never erases it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::host_resolution {

// Long enough for a slow resolver to answer once, short enough that the
// reconcile pass that waits for it stays well inside a heartbeat interval.
inline constexpr double DEFAULT_BUDGET_SECONDS = 3.0;

// One lookup: the addresses as numeric texts, empty when the name did not
// resolve. May block; may throw (counted as no answer).
using Lookup = std::function<std::vector<std::string>(const std::string& host)>;

// getaddrinfo, IPv4 and IPv6, addresses once each in the order answered.
std::vector<std::string> system_lookup(const std::string& host);

// True for an IPv4 or IPv6 address literal (no prefix length).
bool is_address_literal(const std::string& text);

class HostResolver {
  public:
    explicit HostResolver(Lookup lookup = system_lookup);
    virtual ~HostResolver();
    HostResolver(const HostResolver&) = delete;
    HostResolver& operator=(const HostResolver&) = delete;

    // Resolves every name within `budget_seconds` in all, then answers the
    // held addresses of those it can: {name: [address, ...]}. Literals are
    // answered as themselves without a lookup.
    virtual Json resolve_all(const std::vector<std::string>& names,
                             double budget_seconds = DEFAULT_BUDGET_SECONDS);
    // Held addresses of one name, never blocking; empty when none.
    virtual std::vector<std::string> cached(const std::string& name) const;
    // {name: addresses} for the names with held addresses.
    virtual Json cached_map(const std::vector<std::string>& names) const;
    std::vector<std::string> resolve(const std::string& name,
                                     double budget_seconds = DEFAULT_BUDGET_SECONDS);

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillmarsh::host_resolution
