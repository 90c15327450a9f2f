/*
 * Makes a folder whose owner and access list come from SDDL text, whether or not the folder
 * already exists. The text is parsed once into a descriptor, which is used to create the folder
 * or, if the path is taken, to reset what is there. Failures are thrown with a flag that separates
 * a folder that could not be made from one that exists but could not be restricted.
 */
#if defined(_WIN32)
#include "platform/windows/private_folder.h"

#include "platform/windows/wide_text.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
//
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace quillmarsh::os_windows {

namespace {

// The descriptor is allocated by the system with LocalAlloc, so it must be released with
// LocalFree, not delete.
struct LocalDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

}  // namespace

std::string win32_message(const char* what, unsigned long code) {
    return std::string(what) + ": " + std::system_category().message(static_cast<int>(code));
}

bool is_real_folder(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

void ensure_private_folder(const fs::path& folder, const char* sddl) {
    std::error_code ec;
    // The error is not examined here: if a parent is still missing, CreateDirectoryW below fails
    // and reports it. Parents do not receive the access list.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);

    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(),
                                                                SDDL_REVISION_1, &raw, nullptr)) {
        const DWORD error = ::GetLastError();
        throw PrivateFolderError(win32_message("cannot build an access list", error), error, false);
    }
    const std::unique_ptr<void, LocalDeleter> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = raw;
    attributes.bInheritHandle = FALSE;

    const std::wstring path = folder.wstring();
    // Passing the descriptor at creation means the folder never exists with inherited access.
    if (::CreateDirectoryW(path.c_str(), &attributes)) return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
        throw PrivateFolderError(win32_message("cannot create a private folder", error), error,
                                 false);
    // ERROR_ALREADY_EXISTS is also given when the path is a file or a link, so the kind is checked
    // before the list is applied.
    if (!is_real_folder(folder))
        throw PrivateFolderError("a private folder's path is not a real folder", 0, true);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present)
        throw PrivateFolderError("the access list has no DACL", 0, false);
    PSID owner = nullptr;
    // The protected flag stops entries from the parent flowing in. The owner is set only when the
    // SDDL names one.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (::GetSecurityDescriptorOwner(raw, &owner, &defaulted) && owner != nullptr)
        what |= OWNER_SECURITY_INFORMATION;
    // dacl and owner point into the descriptor, which must outlive this call. The error is the
    // return value, not GetLastError.
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                              what, owner, nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS)
        throw PrivateFolderError(win32_message("cannot restrict a private folder", set), set, true);
}

}  // namespace quillmarsh::os_windows
#endif
