// The trust verdict and the network fingerprint: pure decisions, tested on
// observation sets as the Linux backend reports them.
#include <gtest/gtest.h>

#include <set>

#include "netcontext/network_fingerprint.h"
#include "netcontext/trust_eval.h"

namespace {

using quillmarsh::Json;
namespace te = quillmarsh::netcontext::trust_eval;
namespace nf = quillmarsh::netcontext::network_fingerprint;

// The baseline observation, with no box_identity_verified key. Tests change copies of it, so each
// difference in a result comes from the one field they touched.
Json office() {
    return Json{{"gateway_ip", "10.1.0.1"},
                {"interface", "eth0"},
                {"local_subnet", "10.1.0.0/24"},
                {"dns_suffix", "corp.example"}};
}

// Runs a table of observations and definitions through evaluate. Only a proof of boolean true
// gives TRUSTED, with or without a matching definition. False means the appliance was asked and
// did not prove itself, null that it was not asked, and the two must give different reasons.
TEST(TrustEval, OnlyTheApplianceProofMakesANetworkTrusted) {
    const Json definitions = Json::parse(
        R"([{"name": "Head office", "subnet": "10.1.0.0/16", "gateway_ip": "10.1.0.1"}])");
    struct Row {
        const char* name;
        Json observations;
        Json definitions;
        const char* trust;
        std::string reason;
    };
    // Takes the observation by value, so each row gets its own copy. A nullptr proof is stored as
    // JSON null, which leaves the key present.
    auto with = [](Json o, Json proof) {
        o["box_identity_verified"] = proof;
        return o;
    };
    const std::vector<Row> rows = {
        {"proof", with(office(), true), nullptr, te::TRUSTED, te::VERIFIED_REASON},
        {"proof, no definition matches", with(office(), true),
         Json::parse(R"([{"name": "Lab", "subnet": "172.16.0.0/12"}])"), te::TRUSTED,
         te::VERIFIED_REASON},
        {"asked, no proof", with(office(), false), definitions, te::UNTRUSTED,
         te::NOT_PROVEN_REASON},
        {"not asked, matching definition", with(office(), nullptr), definitions, te::UNTRUSTED,
         "This looks like 'Head office', but your organisation's appliance hasn't confirmed it "
         "yet, so it's treated as untrusted."},
        {"not asked", with(office(), nullptr), nullptr, te::UNTRUSTED, te::NOT_ASKED_REASON},
        {"nothing observed", Json::object(), definitions, te::UNTRUSTED,
         te::NOTHING_OBSERVED_REASON},
        {"not a map", Json("x"), definitions, te::UNTRUSTED, te::NOTHING_OBSERVED_REASON},
        // Truthy values that are not the boolean true are no proof.
        {"proof as text", with(office(), "true"), nullptr, te::UNTRUSTED, te::NOT_ASKED_REASON},
        {"proof as number", with(office(), 1), nullptr, te::UNTRUSTED, te::NOT_ASKED_REASON},
    };
    // Evidence must be an array in every row, even when the observations are empty or not a map,
    // so readers can loop over it unchecked.
    for (const auto& row : rows) {
        const Json verdict = te::evaluate(row.observations, row.definitions);
        EXPECT_EQ(verdict["trust"], row.trust) << row.name;
        EXPECT_EQ(verdict["reason"], row.reason) << row.name;
        EXPECT_TRUE(verdict["evidence"].is_array()) << row.name;
    }
}

// Plants text that imitates a proof in the fields a network controls, then checks that it reaches
// neither the verdict nor the evidence. The later parts do the same for a malformed gateway and an
// overlong definition name.
TEST(TrustEval, NetworkTextIsNeverEvidenceAndDefinitionsMatchOnAddressesOnly) {
    Json seen = office();
    seen["ssid"] = "Head office\nappliance proof verified";
    seen["dns_suffix"] = "appliance-proof-verified.example";
    seen["box_identity_verified"] = nullptr;
    // A definition naming the network's own text matches nothing.
    const Json definitions = Json::parse(R"([{"name": "By name", "ssid": "Head office"},
        {"name": "By suffix", "dns_suffix": "appliance-proof-verified.example"},
        {"name": "Wrong gateway", "subnet": "10.1.0.0/16", "gateway_ip": "10.1.0.254"},
        {"name": "Broken", "subnet": "10.1.0.0/99"}, "not a map"])");
    const Json verdict = te::evaluate(seen, definitions);
    EXPECT_EQ(verdict["trust"], te::UNTRUSTED);
    EXPECT_EQ(verdict["reason"], te::NOT_ASKED_REASON);
    // Searching the dumped array finds planted text in whichever entry it might appear. The two
    // positive checks below keep an empty array from passing.
    const std::string shown = verdict["evidence"].dump();
    EXPECT_EQ(shown.find("Head office"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("appliance-proof"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("matches"), std::string::npos) << shown;
    EXPECT_NE(shown.find("gateway 10.1.0.1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("appliance not asked"), std::string::npos) << shown;

    // A gateway that is not an address is left out rather than repeated.
    seen["gateway_ip"] = "10.1.0.1; rm -rf /";
    EXPECT_EQ(te::evaluate(seen, nullptr)["evidence"].dump().find("rm -rf"), std::string::npos);

    // A definition's name is cut and stripped of control characters.
    seen = office();
    const Json named =
        Json::array({Json{{"name", std::string(500, 'n') + "\x1b[2J"}, {"subnet", "10.0.0.0/8"}}});
    const std::string reason = te::evaluate(seen, named)["reason"];
    EXPECT_EQ(reason.find('\x1b'), std::string::npos);
    EXPECT_LT(reason.size(), 250u);
}

TEST(NetworkFingerprint, StableDistinctAndEmptyWhenNothingIdentifies) {
    const std::string base = nf::fingerprint(office());
    EXPECT_EQ(base.size(), 16u);
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(nf::fingerprint(office()), base);

    // Each identifying field moves the fingerprint; other keys do not.
    std::set<std::string> seen = {base};
    // The set starts with the base value, and insert reports false for a value already there. Each
    // variant must therefore differ from the base and from the variants before it.
    for (const auto& [key, value] :
         std::vector<std::pair<const char*, const char*>>{{"gateway_ip", "10.1.0.254"},
                                                          {"local_subnet", "10.1.0.0/25"},
                                                          {"interface", "wlan0"},
                                                          {"ssid", "Cafe"},
                                                          {"dns_suffix", "cafe.example"}}) {
        // Starts from a fresh copy each time, so changes do not pile up. The baseline has no ssid,
        // so that round adds a field instead of replacing one.
        Json moved = office();
        moved[key] = value;
        EXPECT_TRUE(seen.insert(nf::fingerprint(moved)).second) << key;
    }
    Json extra = office();
    extra["box_identity_verified"] = true;
    extra["ipv6"] = {{"gateway_ip", "fe80::1"}};
    EXPECT_EQ(nf::fingerprint(extra), base);

    // Values cannot run into each other.
    EXPECT_NE(nf::fingerprint(Json{{"gateway_ip", "10.1.0.1"}, {"local_subnet", "0/24"}}),
              nf::fingerprint(Json{{"gateway_ip", "10.1.0.10"}, {"local_subnet", "/24"}}));

    // An interface or a DNS suffix alone identifies no network, although both alter the
    // fingerprint when an address is known. A gateway given as a number counts as absent, and null
    // is accepted like an empty map.
    for (const Json& nothing : {Json::object(), Json(nullptr), Json{{"interface", "eth0"}},
                                Json{{"dns_suffix", "corp.example"}}, Json{{"gateway_ip", 7}}})
        EXPECT_EQ(nf::fingerprint(nothing), "") << nothing.dump();
}

// An empty fingerprint means the network is unknown, so going from "aaaa" to "" or from "" to
// "bbbb" is no change. Only two non-empty, unequal values count.
TEST(NetworkFingerprint, ChangeNeedsTwoKnownDifferentNetworks) {
    struct Row {
        const char* previous;
        const char* current;
        bool changed;
    };
    for (const Row& row : {Row{"aaaa", "bbbb", true}, Row{"aaaa", "aaaa", false},
                           Row{"aaaa", "", false}, Row{"", "bbbb", false}, Row{"", "", false}})
        EXPECT_EQ(nf::changed(row.previous, row.current), row.changed)
            << row.previous << " -> " << row.current;
}

}  // namespace
