// Who the Windows pipe admits: the access list text and the console-user
// lookup's decisions. Pure, so these run natively and under Wine alike.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/windows/pipe_access.h"
#include "utils/log_router.h"

namespace ipc = quillmarsh::ipc;

namespace {

// "D:P" opens a protected access list, one that inherits no entries from a parent. Each entry
// allows (A) generic all access (GA) to one account: SY is LocalSystem and BA the built-in
// Administrators group.
constexpr const char* BASE = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";
// Split at the hyphens this has eight parts: "S", 1, 5, 21, three numbers for the machine or
// domain, and the relative id 1001.
constexpr const char* ACCOUNT = "S-1-5-21-1004336348-1177238915-682003330-1001";

// Lines the pipe server's logger writes while it is alive.
class CaptureLog {
  public:
    CaptureLog()
        : logger_(quillmarsh::log_router::get_logger("ipc", "pipe_server")),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        // Adds a sink to the logger instead of replacing its sinks, so normal output goes on.
        // Capturing works because the code under test writes to the logger of the same name.
        logger_->sinks().push_back(sink_);
    }
    // Removes this object's own sink and leaves the others. Left in place, it would write to text_
    // after that stream is destroyed.
    ~CaptureLog() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const { return text_.str(); }

  private:
    // Must stay declared before sink_: members are built in declaration order, and the sink keeps
    // a reference to this stream.
    std::ostringstream text_;
    quillmarsh::log_router::Logger logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Gives the message of the std::invalid_argument that build_sddl throws, or "(accepted)" when the
// list is built.
std::string refusal(const std::vector<std::string>& sids) {
    try {
        ipc::build_sddl(sids);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(BuildSddl, GrantsSystemAndAdministratorsThenEachAccountOnce) {
    EXPECT_EQ(ipc::build_sddl(), BASE);
    // Blank entries are skipped, not refused, so the result is the same as with no list.
    EXPECT_EQ(ipc::build_sddl({"", "   ", "\t"}), BASE);
    const std::string with_account = std::string(BASE) + "(A;;GA;;;" + ACCOUNT + ")";
    EXPECT_EQ(ipc::build_sddl({ACCOUNT}), with_account);
    // Entries are trimmed before they are compared, so the padded copy is seen as a duplicate.
    EXPECT_EQ(ipc::build_sddl({ACCOUNT, std::string("  ") + ACCOUNT + " "}), with_account);
    // Other abbreviations are not the forbidden groups; SY given again adds nothing.
    EXPECT_EQ(ipc::build_sddl({"SY", "LS"}), std::string(BASE) + "(A;;GA;;;LS)");
}

TEST(BuildSddl, RefusesEveryoneAndPunctuationAndNonAccountSids) {
    struct Case {
        std::string sid;
        std::string message;
    };
    const std::string everyone = ": that is every account that can log on to this machine";
    const std::string account = ": only a specific user account (S-1-5-21-...) may be added";
    // Group abbreviations match in either case, and the message quotes the entry trimmed but
    // otherwise as given. Groups written as full SIDs fail the account rule instead. The last two
    // entries show why punctuation is refused: placed between "(A;;GA;;;" and ")", the account
    // followed by ")(A;;GA;;;WD" would form two complete entries, the second granting Everyone.
    const std::vector<Case> cases = {
        {"au", "refusing to grant the IPC pipe to 'au'" + everyone},
        {"  WD ", "refusing to grant the IPC pipe to 'WD'" + everyone},
        {"Iu", "refusing to grant the IPC pipe to 'Iu'" + everyone},
        {"AN", "refusing to grant the IPC pipe to 'AN'" + everyone},
        {"bu", "refusing to grant the IPC pipe to 'bu'" + everyone},
        {"S-1-1-0", "refusing to grant the IPC pipe to 'S-1-1-0'" + account},
        {"S-1-5-11", "refusing to grant the IPC pipe to 'S-1-5-11'" + account},
        {"S-1-5-32-545", "refusing to grant the IPC pipe to 'S-1-5-32-545'" + account},
        {"S-1-5-4", "refusing to grant the IPC pipe to 'S-1-5-4'" + account},
        {"S-1-5-21-1-2", "refusing to grant the IPC pipe to 'S-1-5-21-1-2'" + account},
        {"s-1-5-21-1-2-3-x", "refusing to grant the IPC pipe to 's-1-5-21-1-2-3-x'" + account},
        {"BA;(A;;GA;;;WD", "SID contains SDDL punctuation: 'BA;(A;;GA;;;WD'"},
        {std::string(ACCOUNT) + ")(A;;GA;;;WD",
         std::string("SID contains SDDL punctuation: '") + ACCOUNT + ")(A;;GA;;;WD'"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal({c.sid}), c.message) << c.sid;
    // One refused SID refuses the whole list, wherever it stands.
    EXPECT_NE(refusal({ACCOUNT, "WD"}), "(accepted)");
}

TEST(IsUserSid, OnlySpecificAccounts) {
    struct Case {
        std::optional<std::string> sid;
        bool expected;
    };
    // An account needs "S-1-5-21" in either case and at least four more parts, all digits.
    // "S-1-5-21-1-2-3-500" has eight parts and passes, and so does a ninth part. Blanks at the
    // ends are ignored.
    const std::vector<Case> cases = {
        {ACCOUNT, true},
        {"s-1-5-21-1-2-3-500", true},
        {"  S-1-5-21-1-2-3-4-5 ", true},
        {"S-1-5-21-1-2-3", false},     // 7 parts: no relative id
        {"S-1-5-21-1-2-3-", false},    // empty part
        {"S-1-5-21-1--3-4", false},    // empty part
        {"S-1-5-21-1-2-3-4a", false},  // not digits
        {"S-1-5-21-1-2-3-+4", false},
        {"S-1-5-18", false},  // LocalSystem
        {"S-1-5-32-544", false},
        {"S-1-1-0", false},
        {"SY", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipc::is_user_sid(c.sid), c.expected) << c.sid.value_or("null");
}

TEST(ConsoleUserSid, AnswersTheAccountOrNothing) {
    struct Case {
        const char* name;
        ipc::ConsoleLookup lookup;
        std::optional<std::string> expected;
        // Text that must occur somewhere in the captured log, not the whole line.
        std::string logged;
    };
    int asked = 0;
    // Makes a lookup function that returns the given SID, counts its calls, and checks that it
    // receives session 3, the number the session function answered. The SID is captured by value
    // because the returned function outlives this call.
    const auto sid_is = [&asked](std::string sid) {
        return [&asked, sid](std::uint32_t session) {
            ++asked;
            EXPECT_EQ(session, 3u);
            return sid;
        };
    };
    std::vector<Case> cases;
    cases.push_back({"account", {[] { return 3u; }, sid_is(ACCOUNT)}, ACCOUNT, ""});
    // The account function throws because it must not be asked when there is no session.
    cases.push_back({"no session",
                     {[] { return ipc::NO_CONSOLE_SESSION; },
                      [](std::uint32_t) -> std::string { throw std::logic_error("not asked"); }},
                     std::nullopt,
                     "no active console session; the UI will not be granted"});
    cases.push_back(
        {"session query fails",
         {[]() -> std::uint32_t { throw std::runtime_error("no session api"); }, sid_is(ACCOUNT)},
         std::nullopt,
         "could not resolve the console user; the UI will not be granted access to "
         "the IPC pipe"});
    // The text of the exception has to reach the log, so the cause of a failed lookup can be read
    // there.
    cases.push_back({"token query fails",
                     {[] { return 3u; },
                      [](std::uint32_t) -> std::string { throw std::runtime_error("error 1008"); }},
                     std::nullopt,
                     "error 1008"});
    cases.push_back({"LocalSystem at the console",
                     {[] { return 3u; }, sid_is("S-1-5-18")},
                     std::nullopt,
                     "console user resolved to 'S-1-5-18', which is not an account SID; refusing "
                     "to grant it"});
    cases.push_back(
        {"a group", {[] { return 3u; }, sid_is("S-1-5-32-545")}, std::nullopt, "S-1-5-32-545"});
    for (const auto& c : cases) {
        // A new capture for each case keeps one case's log lines from satisfying the next.
        CaptureLog log;
        EXPECT_EQ(ipc::console_user_sid(c.lookup), c.expected) << c.name;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << "\n" << log.text();
    }
    // The three calls come from the account, LocalSystem and group cases. A fourth would mean that
    // the account was looked up after the session query had failed.
    EXPECT_EQ(asked, 3);
}
