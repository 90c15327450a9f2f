// A folder only SYSTEM and the Administrators group may open, for what the
// privileged service keeps apart from ordinary accounts: its sealed
// credentials, the copy of the updater it starts. Windows only.
#pragma once

#if defined(_WIN32)
#include <filesystem>
#include <stdexcept>
#include <string>

namespace quillmarsh::os_windows {

// Owned by Administrators; SYSTEM and Administrators, full control, passed
// on to what is created inside; "P" protects the list, so nothing is
// inherited from the parent.
inline constexpr const char* PRIVATE_FOLDER_SDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class PrivateFolderError : public std::runtime_error {
  public:
    PrivateFolderError(const std::string& what, unsigned long code, bool insecure)
        : std::runtime_error(what), code_(code), insecure_(insecure) {}
    // The Win32 error code; 0 when the system reported none.
    unsigned long code() const noexcept { return code_; }
    // True when the folder exists but is not one this module will vouch for
    // (a link, a file, or an access list it cannot put back).
    bool insecure() const noexcept { return insecure_; }

  private:
    unsigned long code_;
    bool insecure_;
};

// Creates the folder (and its missing parents) with the owner and access
// list given as SDDL text, or puts both back on a folder that exists, so
// whoever made it, nobody else keeps access (an owner may always rewrite the
// list) before anything is written into it. Raises PrivateFolderError.
void ensure_private_folder(const std::filesystem::path& folder,
                           const char* sddl = PRIVATE_FOLDER_SDDL);

// Whether a path names a folder itself rather than a link to one.
bool is_real_folder(const std::filesystem::path& folder);

// The text of a Win32 error code, after `what`.
std::string win32_message(const char* what, unsigned long code);

}  // namespace quillmarsh::os_windows
#endif
