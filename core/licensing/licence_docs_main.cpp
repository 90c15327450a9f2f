// Build step: writes the licensing documents into the folder of the UI
// program. Fails when a shipped component's licence has no text, so such a
// build never produces a package.
//
//   qm_licence_docs OUT_DIR
#include <filesystem>
#include <fstream>
#include <iostream>

#include "catalogue.h"
#include "documents.h"
#include "utils/constants.h"

namespace fs = std::filesystem;
using namespace quillmarsh::licensing;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_licence_docs OUT_DIR\n";
        return 2;
    }
    const auto missing = missing_license_texts();
    if (!missing.empty()) {
        std::cerr << "qm_licence_docs: shipped components use licences without a text:";
        for (const auto& atom : missing) std::cerr << ' ' << atom;
        std::cerr << "\n(add each to agent/app/licensing/licence_sources.txt)\n";
        return 1;
    }
    try {
        const fs::path out = argv[1];
        // A licence dropped from the catalogue must not linger in the folder.
        fs::remove_all(out / "licenses");
        fs::create_directories(out / "licenses");
        for (const auto& [name, content] : render_documents(quillmarsh::constants::AGENT_VERSION)) {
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
