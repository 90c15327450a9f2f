// Archive bytes from the fuzzer are extracted into a fresh directory; whatever
// happens, nothing may appear beside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "update/steps.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path base = [] {
        std::string pattern = (fs::temp_directory_path() / "qm-fuzz-tar-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) abort();
        return fs::path(pattern);
    }();
    const fs::path sandbox = base / "sandbox";
    fs::remove_all(sandbox);
    fs::create_directories(sandbox);
    {
        std::ofstream out(sandbox / "in.tar", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        quillmarsh::update::steps::extract_tar(sandbox / "in.tar", sandbox / "dest");
    } catch (const quillmarsh::update::steps::StepFailed&) {
    } catch (const std::system_error&) {
        // A member naming something the kernel refuses (too long, a file as a
        // directory) surfaces as a file error; the executor reports those.
    }
    std::size_t entries = 0;
    for (const auto& item : fs::directory_iterator(base)) {
        (void)item;
        ++entries;
    }
    std::size_t beside = 0;
    for (const auto& item : fs::directory_iterator(sandbox)) {
        (void)item;
        ++beside;
    }
    if (entries != 1 || beside > 2) abort();
    fs::remove_all(sandbox);
    return 0;
}
