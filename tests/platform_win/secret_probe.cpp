// A second process for the credential store's live tests: a blob one
// process wrote must open in another.
//
//   qm_secret_probe FOLDER set SERVICE ENTRY VALUE     exit 0
//   qm_secret_probe FOLDER get SERVICE ENTRY           prints the value; exit 0,
//                                                      3 when absent, 4 on refusal
#include <cstdio>
#include <string>

#include "platform/windows/dpapi_store.h"

namespace win = quillmarsh::os_windows;

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    win::DpapiStore store(win::DpapiStoreOptions{argv[1]});
    const std::string action = argv[2];
    try {
        if (action == "set" && argc == 6) {
            store.set(argv[3], argv[4], argv[5]);
            return 0;
        }
        if (action == "get" && argc == 5) {
            const auto value = store.get(argv[3], argv[4]);
            if (!value) return 3;
            std::fwrite(value->data(), 1, value->size(), stdout);
            return 0;
        }
    } catch (const quillmarsh::platform_dispatch::SecureStoreError& error) {
        std::fprintf(stdout, "%s", error.kind_name());
        return 4;
    }
    return 2;
}
