// quillmarsh-agent support-bundle [--upload] [--diagnostics]
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Both flags shape a single call: --upload picks the method, --diagnostics fills the payload.
class SupportBundleCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--upload", upload_, "Send it to your organisation's support as well");
        app.add_flag("--diagnostics", with_diagnostics_, "Include a self-check run");
    }
    int run(Session& session) override {
        const Json payload = {{"include_diagnostics", with_diagnostics_}};
        auto r = session.ask(upload_ ? "upload_support_bundle" : "build_support_bundle", payload);
        // Without an answer there is no reference or path to print, so only the session's code is
        // returned.
        if (!r) return session.code();
        // Fields the service leaves out print as "-", so both lines appear either way.
        session.out() << "Reference: " << text(r->value("reference", Json())) << "\n"
                      << "Saved at:  " << text(r->value("path", Json())) << "\n";
        // The line appears only when an upload was asked for; an answer without uploaded reads
        // "no".
        if (upload_)
            session.out() << "Uploaded:  " << (r->value("uploaded", false) ? "yes" : "no") << "\n";
        return session.code();
    }

  private:
    bool upload_ = false, with_diagnostics_ = false;
};

}  // namespace

std::unique_ptr<Command> support_bundle_command() {
    return std::make_unique<SupportBundleCommand>();
}

}  // namespace quillmarsh::cli
