// A shared library opened on the first call that needs it, instead of linked.
//
// The service sits idle for days; a library it links is mapped, relocated and
// partly paged in at start whether or not its path ever runs. Libraries used
// only on rare paths (unpacking an update, zipping a support bundle, a user's
// Secret Service) are opened here when that path first runs, and never closed:
// the functions taken from them stay valid for the life of the process.
#pragma once

#include <dlfcn.h>

#include <string>

namespace quillmarsh::dynamic_library {

class Library {
  public:
    // Opens `soname` (a name such as "libzip.so.4", found the way the dynamic
    // linker finds a linked library). Failure is kept, not thrown: see error().
    explicit Library(const char* soname) : soname_(soname) {
        handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char* why = ::dlerror();
            error_ = "cannot load " + soname_ + ": " + (why ? why : "unknown reason");
        }
    }

    // Sets `out` to the function `symbol`; false (with error() saying which)
    // when the library did not load or lacks it.
    template <typename Fn>
    bool resolve(const char* symbol, Fn& out) {
        out = nullptr;
        if (handle_ == nullptr) return false;
        out = reinterpret_cast<Fn>(::dlsym(handle_, symbol));
        if (out == nullptr && error_.empty()) error_ = soname_ + " lacks " + symbol;
        return out != nullptr;
    }

    // Empty while everything asked for was found.
    const std::string& error() const { return error_; }

  private:
    std::string soname_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace quillmarsh::dynamic_library
