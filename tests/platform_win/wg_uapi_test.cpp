// Reading WireGuard configurations for the Windows tunnel backend and the
// control pipe's text, as tables of cases.
#include "platform/windows/wg_uapi.h"

#include <gtest/gtest.h>

#include <string>

#include "utils/errors.h"

namespace win = quillmarsh::os_windows;
using quillmarsh::Json;
using quillmarsh::TunnelError;

namespace wg_uapi_test {

// Checks the text conversions on both sides of the tunnel backend. A configuration is parsed into
// a structure, from which come the routes, the pinned endpoints, a shape without keys and the set
// request for the control pipe; in the other direction, a get response becomes JSON. Keys are
// base64 in configurations and JSON but hex on the pipe, so each test key is kept in both
// spellings. Several tests also search the output for either spelling, to catch a private key
// leaking out.
const std::string KEY = "oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=";
// The same key as above, written out rather than computed, so the conversion is tested against a
// fixed value. Change the two together.
const std::string KEY_HEX = "a0ae7a0c4f547bdccaefaac073ca4197aa29a61fb5bf7ea59bb7175ec40aad03";
const std::string PEER = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
const std::string PEER_HEX = "1c8828f7137324c58b2804928624ea2326f1674537c062e251e2753ca7fcca4c";

std::string with_interface(const std::string& lines) {
    return "[Interface]\nPrivateKey = " + KEY + "\n" + lines + "[Peer]\nPublicKey = " + PEER +
           "\nAllowedIPs = 10.0.0.0/8\n";
}

TEST(WgUapi, ASiteConfigurationBecomesOneSetRequest) {
    const auto config = win::read_tunnel_config(
        "# rendered\n[Interface]\nPrivateKey = " + KEY +
        "\nListenPort = 0\nAddress = 100.64.0.7/32, fd7a::7/128\nMTU = 1380\n"
        "DNS = 10.0.0.53, corp.example\n\n[Peer]\nPublicKey = " +
        PEER +
        "\nEndpoint = [2001:db8::4]:51820\nAllowedIPs = 10.0.0.0/8, fd00::/8, 10.0.0.0/8\n"
        "PersistentKeepalive = 25\n");
    EXPECT_EQ(config.addresses, (std::vector<std::string>{"100.64.0.7/32", "fd7a::7/128"}));
    EXPECT_EQ(config.mtu, 1380);
    EXPECT_EQ(config.dns, std::vector<std::string>{"10.0.0.53"});
    EXPECT_EQ(config.domains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(config.routes(), (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
    EXPECT_FALSE(config.full_tunnel());
    EXPECT_TRUE(win::pinned_endpoints(config).empty());
    // Order matters in this protocol: public_key opens a peer and the lines after it belong to
    // that peer, and an empty line ends the request. Addresses, MTU and DNS are absent because the
    // pipe has no keys for them.
    EXPECT_EQ(win::uapi_set_request(config),
              "set=1\nprivate_key=" + KEY_HEX +
                  "\nlisten_port=0\nreplace_peers=true\npublic_key=" + PEER_HEX +
                  "\nendpoint=[2001:db8::4]:51820\npersistent_keepalive_interval=25\n"
                  "replace_allowed_ips=true\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n"
                  "allowed_ip=10.0.0.0/8\n\n");
    const std::string shape = win::tunnel_shape(config);
    EXPECT_EQ(shape.find(KEY_HEX), std::string::npos);
    EXPECT_EQ(shape.find(KEY), std::string::npos);
}

// A default route in one family is enough to count as a full tunnel. The endpoint is then pinned,
// without its port, because the encrypted packets to the peer would otherwise follow the default
// route back into the tunnel.
TEST(WgUapi, AFullTunnelPinsItsEndpoints) {
    const auto config = win::read_tunnel_config(
        "[Interface]\nPrivateKey = " + KEY + "\n[Peer]\nPublicKey = " + PEER +
        "\nEndpoint = 203.0.113.4:51820\nAllowedIPs = 0.0.0.0/0\n");
    EXPECT_TRUE(config.full_tunnel());
    EXPECT_EQ(win::pinned_endpoints(config), std::vector<std::string>{"203.0.113.4"});
}

// Faults tied to one line give its number, counted from one. Those known only once a section or
// the whole text has been read, such as a missing key, give none. Dropping four characters from
// the key leaves valid base64 that decodes to 29 bytes instead of 32.
TEST(WgUapi, RefusedConfigurationsNameTheLineButNeverQuoteIt) {
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {with_interface("PostUp = calc.exe\n"), "line 3: a key this backend does not take"},
        {with_interface("Address = 10.0.0.1/33\n"), "line 3: an address"},
        {with_interface("MTU = 100\n"), "line 3: an MTU"},
        {with_interface("DNS = not a name!\n"), "line 3: a resolver"},
        {"[Interface]\nPrivateKey = " + KEY.substr(4) + "\n", "line 2: a private key"},
        {"[Interface]\nPrivateKey = " + KEY + "\n[Interface]\n", "line 3: a second"},
        {"PrivateKey = " + KEY + "\n", "line 1: a line outside"},
        {"[Tunnel]\n", "line 1: an unknown section"},
        {"[Interface]\nPrivateKey = " + KEY + "\n[Peer]\nEndpoint = host.example:51820\n",
         "line 4: an endpoint"},
        {"[Interface]\nPrivateKey = " + KEY + "\n[Peer]\nAllowedIPs = 10.0.0.0/8\n",
         "a peer without a public key"},
        {"[Interface]\nListenPort = 51820\n", "without a private key"},
        {"", "without an [Interface]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            win::read_tunnel_config(c.text);
            // Records the failure and goes on, where FAIL would leave the test and skip the
            // remaining cases.
            ADD_FAILURE() << "accepted";
        } catch (const TunnelError& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
            // Twelve characters are enough to notice a message that quotes even the start of the
            // key.
            EXPECT_EQ(message.find(KEY.substr(0, 12)), std::string::npos) << message;
            EXPECT_EQ(message.find("calc"), std::string::npos) << message;
        }
    }
}

// The peer's public key must come back in base64, and the handshake keeps its seconds and drops
// the nanoseconds. The private key and the preshared key share one value here, so a single search
// covers both.
TEST(WgUapi, GetResponsesBecomePeerDetailWithoutSecrets) {
    const std::string response = "private_key=" + KEY_HEX +
                                 "\nlisten_port=51820\npublic_key=" + PEER_HEX +
                                 "\npreshared_key=" + KEY_HEX +
                                 "\nendpoint=203.0.113.4:51820\nlast_handshake_time_sec=1700000000"
                                 "\nlast_handshake_time_nsec=5\nrx_bytes=10\ntx_bytes=20"
                                 "\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.0/8"
                                 "\nallowed_ip=fd00::/8\nprotocol_version=1\nerrno=0\n\n";
    const Json state = win::parse_uapi_get(response);
    EXPECT_EQ(state["listen_port"], 51820);
    ASSERT_EQ(state["peers"].size(), 1u);
    const Json& peer = state["peers"][0];
    EXPECT_EQ(peer["public_key"], PEER);
    EXPECT_EQ(peer["endpoint"], "203.0.113.4:51820");
    EXPECT_EQ(peer["allowed_ips"], Json::array({"10.0.0.0/8", "fd00::/8"}));
    EXPECT_EQ(peer["latest_handshake"], 1700000000);
    EXPECT_EQ(peer["rx_bytes"], 10);
    EXPECT_EQ(peer["tx_bytes"], 20);
    EXPECT_EQ(peer["persistent_keepalive"], 25);
    EXPECT_EQ(state.dump().find(KEY_HEX), std::string::npos);
    EXPECT_EQ(state.dump().find(KEY), std::string::npos);

    // A non-zero errno, a response cut off before its errno line and an empty one all give null,
    // so a partial answer is not taken for a tunnel without peers.
    for (const std::string& failed :
         std::vector<std::string>{"errno=2\n\n", "public_key=" + PEER_HEX + "\n", ""})
        EXPECT_TRUE(win::parse_uapi_get(failed).is_null()) << failed;
    EXPECT_EQ(win::uapi_errno("errno=0\n\n"), 0);
    EXPECT_EQ(win::uapi_errno("errno=-5\n\n"), -5);
    // Text that is not a number gives no value, which callers must keep apart from 0, the code for
    // success.
    EXPECT_EQ(win::uapi_errno("errno=x\n\n"), std::nullopt);
}

}  // namespace wg_uapi_test
