// quillmarsh-agent settings [key=value ...]
#include <CLI/CLI.hpp>

#include <algorithm>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// The service drops every key but these four.
const std::vector<std::string>& user_settings() {
    // The order here is also the order in which print_settings lists them.
    static const std::vector<std::string> keys = {"start_on_login", "notification_level",
                                                  "complexity_level", "update_channel"};
    return keys;
}

// `key=value` with the value read as JSON when it parses (true, 3) and as
// text otherwise.
std::optional<std::pair<std::string, Json>> parse_assignment(const std::string& arg) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c"; an argument with no '='
    // or an empty key is rejected.
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return std::nullopt;
    const std::string key = arg.substr(0, eq), raw = arg.substr(eq + 1);
    Json value;
    try {
        value = Json::parse(raw);
        // Objects and arrays go back to the typed text: [1] stays a string, while 3 becomes a
        // number and true a boolean.
        if (value.is_object() || value.is_array()) value = raw;
    } catch (const std::exception&) {
        // Text that isn't JSON, such as beta or nothing at all after the '=', makes parse throw
        // and is kept as typed.
        value = raw;
    }
    return std::make_pair(key, value);
}

class SettingsCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_option("assignments", assignments_,
                       "key=value pairs: start_on_login, notification_level, "
                       "complexity_level, update_channel");
    }

    int run(Session& session) override {
        Json payload = Json::object();
        Json ignored = Json::array();
        for (const auto& a : assignments_) {
            auto kv = parse_assignment(a);
            if (!kv) {
                session.err() << "Settings are given as key=value, not '" << a << "'.\n";
                // Returning inside the loop means one malformed argument stops the command before
                // anything is sent.
                return EXIT_USAGE;
            }
            const auto& keys = user_settings();
            // Unknown keys are held back for the report and not sent; a known key given twice
            // keeps its last value.
            if (std::find(keys.begin(), keys.end(), kv->first) == keys.end())
                ignored.push_back(kv->first);
            else
                payload[kv->first] = kv->second;
        }
        // No arguments, or none with a known key, leaves payload empty and turns the call into a
        // plain read.
        auto r =
            payload.empty() ? session.ask("get_settings") : session.ask("set_settings", payload);
        if (r) print_settings(session, *r, ignored);
        return session.code();
    }

  private:
    // Says which keys were not applied rather than let a dropped key look
    // saved.
    static void print_settings(Session& session, const Json& answer, Json ignored) {
        for (const auto& key : user_settings())
            session.out() << key << " = " << text(answer.value(key, Json())) << "\n";
        // Keys the service turned down join the ones rejected locally, so both kinds share one
        // message and one exit code.
        for (const auto& key : answer.value("ignored", Json::array())) ignored.push_back(key);
        if (ignored.empty()) return;
        session.err() << "Not changed (not yours to set, or not allowed by your organisation):";
        for (const auto& k : ignored) session.err() << " " << text(k);
        session.err() << "\n";
        session.fail(EXIT_REFUSED);
    }

    std::vector<std::string> assignments_;
};

}  // namespace

std::unique_ptr<Command> settings_command() {
    return std::make_unique<SettingsCommand>();
}

}  // namespace quillmarsh::cli
