// East-west reporting: which conversations of this device count as internal,
// their roll-up while a collection window is open, what the next report
// offers, and what an accepted report settles.
//
// Internal scope: the granted routes plus the private IPv4 ranges
// (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) and the unique-local IPv6 range
// (fc00::/7), minus this device's own addresses (every local address the
// socket table shows). A default route is never scope: a full tunnel does not
// make the whole internet internal. IPv4 addresses written IPv4-mapped
// (::ffff:10.1.2.3, as a dual-stack socket shows them) count as IPv4.
//
// A conversation is one (direction, protocol, peer address, service port,
// application) tuple. Outbound: this device connected to the peer's port.
// Inbound: the peer connected to a port this device listens on. A record:
//   {"direction", "protocol", "remote_ip", "destination" ("addr:port",
//    "[addr]:port" for IPv6), "port", "app", "signer", "first_seen",
//    "last_seen", "observations"}
// The application is named by process_identity's outbound identity only.
//
// The ledger is bounded: past `max_conversations` the oldest conversations
// are dropped first, and the count is returned for the caller to log. Not
// thread-safe; its owner serialises use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::flows::reporting {

inline constexpr std::size_t MAX_CONVERSATIONS = 20000;

// An address range; IPv4 is held as IPv4-mapped IPv6.
struct Range {
    std::array<std::uint8_t, 16> base{};
    int prefix = 0;  // over the 128 bits
};

// "10.0.0.0/8", "fd00::/8", "192.0.2.7" (a host); nullopt when unreadable.
std::optional<Range> parse_range(std::string_view text);
// The address as 16 bytes (IPv4 mapped); nullopt when unreadable.
std::optional<std::array<std::uint8_t, 16>> parse_address(std::string_view text);
// The address as written for a record: IPv4-mapped IPv6 as plain IPv4.
std::string canonical_address(std::string_view text);

class Scope {
  public:
    // Unreadable routes and default routes are skipped.
    Scope(const std::vector<std::string>& granted_routes, const std::vector<std::string>& own);
    bool internal(std::string_view address) const;

  private:
    std::vector<Range> ranges_;
    std::vector<std::array<std::uint8_t, 16>> own_;
};

struct Observed {
    long long out_of_scope = 0;  // connections to hosts outside the scope
    long long dropped = 0;       // conversations dropped to keep the ledger bounded
};

class Ledger {
  public:
    explicit Ledger(std::size_t max_conversations = MAX_CONVERSATIONS);

    // The granted routes in force; taken on the next observe.
    void set_routes(std::vector<std::string> routes);
    // Rolls up the joined flows (attribution's records) of one snapshot.
    Observed observe(const Json& flows, const Json& listening, double now);
    // Up to `limit` records, oldest conversation first.
    Json records(std::size_t limit) const;
    // Discounts records an accepted report carried: a conversation not seen
    // since leaves the ledger; one seen again keeps what was not sent.
    void settle(const Json& sent, double now);
    std::size_t size() const { return conversations_.size(); }

  private:
    struct Conversation {
        Json identity;  // every record field but the times and the count
        double first_seen = 0, last_seen = 0;
        long long observations = 0;
        std::uint64_t order = 0;
    };
    static std::string key_of(const Json& record);
    std::size_t max_;
    std::vector<std::string> routes_;
    std::map<std::string, Conversation> conversations_;
    std::map<std::uint64_t, std::string> by_age_;
    std::uint64_t next_order_ = 0;
};

std::shared_ptr<Ledger> new_ledger(std::size_t max_conversations = MAX_CONVERSATIONS);

}  // namespace quillmarsh::flows::reporting
