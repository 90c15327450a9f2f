// A shared library opened on the first call that needs it, instead of linked.
//
// The service sits idle for days; a library it links is mapped, relocated and
// partly paged in at start whether or not its path ever runs. Libraries used
// only on rare paths (unpacking an update, zipping a support bundle, a user's
// Secret Service) are opened here when that path first runs, and never closed:
// the functions taken from them stay valid for the life of the process.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace quillmarsh::dynamic_library {

class Library {
  public:
    // Opens `soname` (a name such as "libzip.so.4", found the way the dynamic
    // linker finds a linked library; on Windows a DLL name, looked for beside
    // the program and in the system folder only, never on the PATH or in the
    // current folder, where anyone could plant one). Failure is kept, not
    // thrown: see error().
    explicit Library(const char* soname) : soname_(soname) {
#ifdef _WIN32
        handle_ = ::LoadLibraryExA(
            soname, nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (handle_ == nullptr)
            error_ = "cannot load " + soname_ + " (Windows error " +
                     std::to_string(::GetLastError()) + ")";
#else
        handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            error_ = "cannot load " + soname_ + ": " + (why ? why : "unknown reason");
        }
#endif
    }

    // Sets `out` to the function `symbol`; false (with error() saying which)
    // when the library did not load or lacks it.
    template <typename Fn>
    bool resolve(const char* symbol, Fn& out) {
        out = nullptr;
        if (handle_ == nullptr) return false;
#ifdef _WIN32
        out = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(handle_, symbol)));
#else
        out = reinterpret_cast<Fn>(::dlsym(handle_, symbol));
#endif
        if (out == nullptr && error_.empty()) error_ = soname_ + " lacks " + symbol;
        return out != nullptr;
    }

    // Empty while everything asked for was found.
    const std::string& error() const {
        return error_;
    }

  private:
    std::string soname_;
#ifdef _WIN32
    HMODULE handle_ = nullptr;
#else
    void* handle_ = nullptr;
#endif
    std::string error_;
};

}  // namespace quillmarsh::dynamic_library
