// Build step: writes the licensing documents into the folder of the UI
// program. Fails when a shipped component's licence has no text, so such a
// build never produces a package.
//
//   qm_licence_docs OUT_DIR [PLATFORM]     linux, windows or macos; default this build's
#include <filesystem>
#include <fstream>
#include <iostream>

#include "catalogue.h"
#include "documents.h"
#include "utils/constants.h"

namespace fs = std::filesystem;
using namespace quillmarsh::licensing;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: qm_licence_docs OUT_DIR [PLATFORM]\n";
        return 2;
    }
    const std::string platform = argc == 3 ? argv[2] : build_platform();
    if (platform != "linux" && platform != "windows" && platform != "macos") {
        std::cerr << "qm_licence_docs: unknown platform " << platform << "\n";
        return 2;
    }
    const auto missing = missing_license_texts(for_platform(platform));
    if (!missing.empty()) {
        std::cerr << "qm_licence_docs: shipped components use licences without a text:";
        for (const auto& atom : missing) std::cerr << ' ' << atom;
        std::cerr << "\n(add each to core/licensing/licence_sources.txt; the Wintun licence "
                     "comes from the pinned Wintun release: QM_WINTUN_LICENSE_FILE)\n";
        return 1;
    }
    try {
        const fs::path out = argv[1];
        // A licence dropped from the catalogue must not linger in the folder.
        fs::remove_all(out / "licenses");
        fs::create_directories(out / "licenses");
        for (const auto& [name, content] :
             render_documents(quillmarsh::constants::AGENT_VERSION, platform)) {
            std::ofstream file(out / name, std::ios::binary | std::ios::trunc);
            file << content;
            if (!file) throw std::runtime_error("cannot write " + (out / name).string());
        }
    } catch (const std::exception& e) {
        std::cerr << "qm_licence_docs: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
