// quillmarsh-agent enroll --code CODE | --principal NAME [--key-file FILE]
#include <CLI/CLI.hpp>

#include <fstream>
#include <istream>
#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Strips blanks and line ends from both sides. For "  abc\r\n" start is 2 and end is 4, so three
// characters remain: "abc". Text of only whitespace gives an empty string, which run treats as no
// key.
std::string trimmed(std::string s) {
    const auto start = s.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    const auto end = s.find_last_not_of(" \t\r\n");
    return s.substr(start, end - start + 1);
}

class EnrollCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        auto* code = app.add_option("--code", code_, "Enrolment code from your IT team");
        auto* principal = app.add_option("--principal", principal_, "Your work account name");
        // Giving both options already fails in the parser; run catches the case of neither.
        code->excludes(principal);
        app.add_option("--key-file", key_file_, "File holding the provisioning key")
            ->check(CLI::ExistingFile);
    }

    int run(Session& session) override {
        // Both sides are equal when both are empty or both are filled. An option given as an empty
        // string counts as not given.
        if (code_.empty() == principal_.empty()) {
            session.err() << "Give exactly one of --code and --principal.\n";
            return EXIT_USAGE;
        }
        // Read only after the arguments have passed, so a wrong command line does not sit waiting
        // for input.
        const std::string key = provisioning_key(session.in());
        if (key.empty()) {
            session.err() << "No provisioning key was given on standard input or in --key-file.\n";
            return EXIT_USAGE;
        }
        Json payload = {{"provisioning_key", key}};
        if (!code_.empty()) payload["enrollment_code"] = code_;
        if (!principal_.empty()) payload["user_principal"] = principal_;
        if (auto r = session.ask("enroll", payload)) {
            session.out() << "Enrolled as device " << text(r->value("device_uuid", Json()));
            // The test with contains comes first because indexing a non-const object by a missing
            // key would add that key.
            if (r->contains("user_principal") && (*r)["user_principal"].is_string())
                session.out() << " for " << text((*r)["user_principal"]);
            session.out() << ".\n";
        }
        return session.code();
    }

  private:
    // Never from the command line, where other users could read it.
    std::string provisioning_key(std::istream& in) const {
        // Only the first line is read, so the key must stand there. A file that cannot be opened
        // or an input already at its end leaves the key empty, and run then exits with a usage
        // error.
        std::string key;
        if (!key_file_.empty()) {
            std::ifstream file(key_file_);
            std::getline(file, key);
        } else {
            std::getline(in, key);
        }
        return trimmed(key);
    }

    std::string code_, principal_, key_file_;
};

}  // namespace

std::unique_ptr<Command> enroll_command() {
    return std::make_unique<EnrollCommand>();
}

}  // namespace quillmarsh::cli
