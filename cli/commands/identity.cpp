// quillmarsh-agent identity [--json]
#include <ostream>

#include "answer_view.h"
#include "format.h"

namespace quillmarsh::cli {
namespace {

// Fields are read with a null default, so a device that is not enrolled still gets every labelled
// line instead of an exception for a missing key.
void print_identity(std::ostream& out, const Json& i) {
    out << "Enrolled:     " << yes_no(i.value("enrolled", Json())) << "\n";
    out << "Device:       " << text(i.value("device_id", Json())) << "\n";
    out << "Account:      " << text(i.value("user_principal", Json()));
    // The verified mark appears only next to an account name. When the answer does not say whether
    // the account was verified, it reads "not verified", so a missing field never passes as a
    // confirmation.
    if (i.value("user_principal", Json()).is_string())
        out << (i.value("principal_verified", false) == true ? " (verified)" : " (not verified)");
    out << "\n";
    out << "Organisation: " << text(i.value("org_name", Json())) << "\n";
    out << "Site:         " << text(i.value("site_name", Json())) << "\n";
    out << "Broker:       " << text(i.value("broker_url", Json())) << "\n";
    out << "Secure store: " << yes_no(i.value("secure_store", Json())) << "\n";
    out << "Platform:     " << text(i.value("platform", Json())) << "\n";
    out << "Version:      " << text(i.value("agent_version", Json())) << "\n";
}

}  // namespace

std::unique_ptr<Command> identity_command() {
    return std::make_unique<AnswerView>(
        AnswerViewSpec{"get_identity", "Print the whole answer as JSON", print_identity});
}

}  // namespace quillmarsh::cli
