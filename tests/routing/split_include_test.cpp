/*
 * Checks the way from an app's host to the routes of a tunnel. host_route normalises one address
 * or prefix, host_kind tells addresses from names, and build_allowed_ips joins the apps, the org's
 * resolvers and already held answers into one route list plus the names still unresolved.
 */
#include <gtest/gtest.h>

#include "tunnel/split_include.h"

namespace si = quillmarsh::split_include;
using quillmarsh::Json;

TEST(HostRoute, AddressesAndPrefixesOnly) {
    const struct {
        // A std::string rather than a C string, so that a row can carry an embedded NUL. The
        // length 16 in that row is 8 for the address, 1 for the NUL, 1 for the newline and 6 for
        // the bracketed word.
        std::string host;
        const char* route;  // nullptr: a host name, or not a usable route
    } rows[] = {
        {"10.0.0.5", "10.0.0.5/32"},
        {"10.1.2.3/24", "10.1.2.0/24"},  // host bits cleared
        {"192.168.10.0/24", "192.168.10.0/24"},
        {"0.0.0.0/0", "0.0.0.0/0"},
        {"fd00::1", "fd00::1/128"},
        {"fd00:1:2:3::9/64", "fd00:1:2:3::/64"},
        {"10.0.0.0/33", nullptr},
        {"fd00::/129", nullptr},
        {"10.0.0.0/", nullptr},
        {"10.0.0.0/-1", nullptr},
        {"10.0.0.0/8/8", nullptr},
        {"10.0.0", nullptr},
        {"intranet.corp.example", nullptr},
        // Text after a NUL would ride along into the rendered configuration.
        {std::string("10.0.0.1\0\n[Peer]", 16), nullptr},
        {"", nullptr},
    };
    for (const auto& row : rows) {
        const auto route = si::host_route(row.host);
        if (row.route == nullptr)
            EXPECT_FALSE(route) << row.host.c_str();
        else
            EXPECT_EQ(route.value_or("none"), row.route) << row.host;
    }
}

TEST(BuildAllowedIps, SplitRoutesFollowKindsAndHeldAnswers) {
    // Two entries omit host_kind and are judged by their host. The last two have an empty host or
    // none, and must add neither a route nor an unresolved name.
    const Json apps = Json::parse(R"([
        {"host": "intranet.corp.example", "host_kind": "hostname"},
        {"host": "10.20.0.0/24"},
        {"host": "wiki.corp.example"},
        {"host": "10.20.0.7", "host_kind": "ip"},
        {"host": "never.corp.example", "host_kind": "hostname"},
        {"host": ""},
        {"host_kind": "ip"}
    ])");
    const Json resolved = Json::parse(R"({
        "intranet.corp.example": ["10.9.9.9", "fd00::9"],
        "wiki.corp.example": ["10.9.9.9", "10.0.0.0/8"]
    })");
    const Json built = si::build_allowed_ips(apps, false, Json::array({"10.1.0.53"}), resolved);
    // A held answer is never widened into a prefix, the shared address is
    // routed once, and the org's resolver rides the tunnel too.
    EXPECT_EQ(built["allowed_ips"],
              Json::parse(R"(["10.9.9.9/32", "fd00::9/128", "10.20.0.0/24", "10.20.0.7/32",
                              "10.1.0.53/32"])"));
    EXPECT_EQ(built["unresolved"], Json::parse(R"(["never.corp.example"])"));
}

TEST(BuildAllowedIps, FullTunnelRoutesEverythingWhateverTheApps) {
    const Json built = si::build_allowed_ips(Json::parse(R"([{"host": "never.example"}])"), true,
                                             Json::array({"10.1.0.53"}), Json::object());
    EXPECT_EQ(built["allowed_ips"], Json::parse(R"(["0.0.0.0/0", "::/0"])"));
    // never.example has no held answer, yet it is not reported, because a full tunnel needs no
    // per-app route.
    EXPECT_EQ(built["unresolved"], Json::array());
}

TEST(HostKind, OlderGrantsAreJudgedByTheSameAddressTest) {
    EXPECT_EQ(si::host_kind(Json{{"host", "10.20.0.0/24"}}), "ip");
    EXPECT_EQ(si::host_kind(Json{{"host", "files.corp.example"}}), "hostname");
    // An explicit host_kind wins over what the host looks like.
    EXPECT_EQ(si::host_kind(Json{{"host", "10.20.0.0/24"}, {"host_kind", "hostname"}}), "hostname");
}
