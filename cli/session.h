// One run of the command line against the service: the calls it makes, what
// it prints about their failures and the exit code that follows from them.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "cli.h"
#include "utils/json.h"

namespace quillmarsh::cli {

class Session {
  public:
    Session(Io io, Call call) : io_(io), call_(std::move(call)) {}

    // Runs one method; on failure prints the sentence, sets the exit code and
    // answers none.
    std::optional<Json> ask(const std::string& method, const Json& payload = Json::object());
    // The exit code so far.
    int code() const { return code_; }
    // An outcome the service reported as success but a script must see as a
    // failure (a refused switch, a site not reached).
    void fail(int code) { code_ = code; }
    std::istream& in() { return io_.in; }
    std::ostream& out() { return io_.out; }
    std::ostream& err() { return io_.err; }

  private:
    Io io_;
    Call call_;
    int code_ = EXIT_OK;
};

}  // namespace quillmarsh::cli
