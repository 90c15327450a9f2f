// The upload against the broker stand-in over real TLS with its pin: what the
// intake receives, what the device reports back, and every refusal.
#include "support/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "broker/protocol.h"
#include "broker_standin/standin_process.h"
#include "support/bundle.h"
#include "support/test_support.h"
#include "utils/digest.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
using quillmarsh::AgentError;
using quillmarsh::Json;
using quillmarsh::broker::BrokerClient;
using quillmarsh::broker::BrokerClientOptions;
using quillmarsh::testing::StandinProcess;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using namespace quillmarsh::support;

namespace {

const std::string DEV = "3f6c0a2e-0d4b-4b7e-9f55-1f9a3c1e2d77";
const std::string WG_KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// The request count and the scripted answers both match on this path, so it has to be the one
// upload() posts to. With a different path, the zero-request check below would pass without
// proving a thing.
const std::string INTAKE = "/api/v1/support/bundles";

// GoogleTest builds a new fixture for each test, so each one starts with its own broker process,
// an enrolled client and a freshly built archive, and the counts of bundles and requests begin at
// zero.
class UploadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        standin = std::make_unique<StandinProcess>();
        BrokerClientOptions o;
        o.ca_file = standin->cert_path().string();
        o.pinned_spki = standin->pin();
        o.timeout_seconds = 10;
        client = std::make_unique<BrokerClient>(standin->url(), o);
        // Enrolling comes before any upload because the intake files a bundle under the device
        // that sent it: the stored device_id is later compared with DEV.
        client->enroll(standin->provisioning_key(), DEV, "linux", WG_KEY, "ana@example.com",
                       std::nullopt, "ana-laptop", "0.1.0");
        BundleInputs in;
        in.log_dir = dir / "log";
        write_text(in.log_dir / "misc.log", "started\n");
        // Holds the record returned by build_bundle (path, size_bytes, reference, redaction), not
        // the archive. The zip stays on disk under dir, and tests that need a damaged record
        // change a copy.
        built = build_bundle(dir / "quillmarsh-support-1.zip", in);
    }
    Json bundles() { return standin->state()["bundles"]; }
    // Counts what arrived on the intake's path, whatever the answer was. bundles() can't replace
    // it, since an upload that was answered with an error leaves no bundle there.
    std::size_t intake_requests() {
        std::size_t n = 0;
        for (const auto& r : standin->requests())
            if (r["path"] == INTAKE) ++n;
        return n;
    }
    // The answer is set for one request only (times is 1), so a loop over cases has to call this
    // again right before each upload.
    void intake_answers(int status, const std::string& body) {
        standin->script(Json{{"path", INTAKE}, {"status", status}, {"body", body}, {"times", 1}});
    }

    // Members are destroyed in reverse order: the client goes before the broker it talks to, and
    // the folder with the archive goes last.
    TempDir dir;
    std::unique_ptr<StandinProcess> standin;
    std::unique_ptr<BrokerClient> client;
    Json built;
};

}  // namespace

TEST_F(UploadTest, TheIntakeReceivesTheArchiveBytesAndTheManifest) {
    const Json result = upload(*client, built);
    // Fatal on purpose, because the next line indexes the first entry.
    ASSERT_EQ(bundles().size(), 1u);
    const Json received = bundles()[0];
    // The platform's id wins as the reference.
    EXPECT_EQ(result, Json({{"reference", received["bundle_id"]},
                            {"path", built["path"]},
                            {"size_bytes", built["size_bytes"]},
                            {"uploaded", true},
                            {"reason", nullptr}}));
    EXPECT_EQ(received["device_id"], DEV);
    EXPECT_EQ(received["filename"], "quillmarsh-support-1.zip");
    EXPECT_EQ(received["content_type"], "application/zip");
    const std::string bytes = quillmarsh::testing::read_text(built["path"].get<std::string>());
    // Hashing the file on disk and comparing it with the digest the intake recorded shows that the
    // bytes arrived unchanged.
    EXPECT_EQ(received["sha256"], quillmarsh::digest::sha256_hex(bytes));

    const Json manifest = received["manifest"];
    std::vector<std::string> keys;
    for (auto it = manifest.begin(); it != manifest.end(); ++it) keys.push_back(it.key());
    // An exact list, so a key added to the manifest fails here just as a lost one does. The local
    // path, for example, must not travel with the bundle.
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "generated_at", "members", "product",
                                              "redaction", "reference", "size_bytes"}));
    EXPECT_EQ(manifest["product"], "quillmarsh-agent");
    // The declaration as produced (the line sorts its keys).
    EXPECT_EQ(nlohmann::json(manifest["redaction"]), nlohmann::json(built["redaction"]));
    // The manifest carries the reference computed from the archive's content, even though the
    // result above reports the intake's id: the manifest is sent before that id is known.
    EXPECT_EQ(manifest["reference"], reference_for(bytes));
    const std::string line = build_manifest(built);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // rfind with position 0 can match only at the very start, which makes this a prefix check. It
    // pins the spacing after colons and commas as well as the key order.
    EXPECT_EQ(line.rfind("{\"agent_version\": \"0.1.0\", \"generated_at\": ", 0), 0u);
}

TEST_F(UploadTest, WithoutAnIntakeIdTheContentReferenceStays) {
    // The intake now answers without an id of its own, which sends upload() down its fallback.
    standin->admin("POST", "/admin/config", Json{{"support_bundle_ids", false}});
    const Json result = upload(*client, built);
    const std::string sha = bundles()[0]["sha256"];
    // A digest starting 3fa9c01b gives QM-3FA9C01B. The loop may run over the whole string because
    // the prefix is already in capitals. The cast to unsigned char is needed since toupper is
    // undefined for negative values.
    std::string expected = "QM-" + sha.substr(0, 8);
    for (auto& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(result["reference"], expected);
    // The fallback equals the reference known since the build, so one noted before the upload
    // remains valid after it.
    EXPECT_EQ(result["reference"], built["reference"]);
}

TEST_F(UploadTest, IntakeIdsAreTrimmedAndBounded) {
    const std::string hundred(100, 'b');
    // Spaces around SUP-77 are dropped, and an id of 100 letters is cut to 64. A number, or a
    // reply that isn't an object, counts as no id and leaves the reference from the build. An odd
    // id never turns an accepted upload into an error.
    struct Case {
        std::string body;
        Json reference;
    } cases[] = {
        {R"({"bundle_id": "  SUP-77  "})", "SUP-77"},
        {R"({"bundle_id": ""})", built["reference"]},
        {R"({"bundle_id": 77})", built["reference"]},
        {"[]", built["reference"]},
        {"{\"bundle_id\": \"" + hundred + "\"}", std::string(64, 'b')},
    };
    for (const auto& c : cases) {
        intake_answers(200, c.body);
        EXPECT_EQ(upload(*client, built)["reference"], c.reference) << c.body;
    }
}

TEST_F(UploadTest, RefusedWithoutAnAppliedDeclarationBeforeAnythingIsRead) {
    // Only the boolean true counts as applied: the text "true" is refused like false. The null
    // entry is a marker that makes the loop remove the key altogether.
    for (const Json& declaration :
         {Json(nullptr), Json{{"applied", false}}, Json{{"applied", "true"}}}) {
        Json tampered = built;
        if (declaration.is_null())
            tampered.erase("redaction");
        else
            tampered["redaction"] = declaration;
        // If upload() opened the archive before checking the declaration, this path would produce
        // the unreadable-file error instead, and the message check below would fail.
        tampered["path"] = (dir / "does-not-exist.zip").string();  // never opened
        try {
            upload(*client, tampered);
            ADD_FAILURE() << "uploaded with " << declaration.dump();
        } catch (const AgentError& error) {
            EXPECT_STREQ(error.what(),
                         "support bundle carries no redaction declaration; refusing to upload");
            EXPECT_EQ(error.reason(),
                      "Quillmarsh couldn't confirm those logs had been scrubbed, so it didn't "
                      "send them.");
        }
    }
    // Checked after the loop, so it covers all three cases: each refusal was made on the device
    // and no request went out.
    EXPECT_EQ(intake_requests(), 0u);
}

TEST_F(UploadTest, FailuresRaiseAndNeverReadAsSuccess) {
    // The copy keeps its valid declaration, so upload() gets past that check and fails at reading
    // the file.
    Json missing = built;
    missing["path"] = (dir / "gone.zip").string();
    try {
        upload(*client, missing);
        ADD_FAILURE() << "a missing archive was reported uploaded";
    } catch (const AgentError& error) {
        EXPECT_EQ(error.reason(), "Quillmarsh couldn't read the logs it just saved.");
    }

    // A body with a "detail" text hands that sentence on as the reason. The HTML page has none to
    // offer, so the 500 gets the general sentence.
    struct Case {
        int status;
        std::string body, reason;
    } cases[] = {
        {500, "<html>down</html>", "Quillmarsh's cloud refused that request."},
        {422, R"({"detail": "The bundle's manifest doesn't declare that redaction was applied."})",
         "The bundle's manifest doesn't declare that redaction was applied."},
    };
    for (const auto& c : cases) {
        intake_answers(c.status, c.body);
        try {
            upload(*client, built);
            ADD_FAILURE() << "status " << c.status << " was reported uploaded";
        } catch (const AgentError& error) {
            EXPECT_STREQ(error.what(), "support bundle upload failed");
            EXPECT_EQ(error.reason(), c.reason) << c.status;
        }
    }
    EXPECT_TRUE(fs::exists(built["path"].get<std::string>()));  // kept for support
    // The scripted answers took the place of the intake's own, so neither attempt was recorded as
    // a bundle.
    EXPECT_TRUE(bundles().empty());
}

// The same five keys as after a real upload, with null for what isn't known, so a caller can read
// each of them without asking which path produced the result.
TEST(UploadResult, OneShapeOnEveryPath) {
    EXPECT_EQ(upload_result("QM-1"), Json({{"reference", "QM-1"},
                                           {"path", nullptr},
                                           {"size_bytes", nullptr},
                                           {"uploaded", false},
                                           {"reason", nullptr}}));
}
