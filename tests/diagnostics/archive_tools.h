// Runs Debian's unzip/zipinfo over an archive and captures what they print:
// the tests judge bundles with the tools a support engineer would use.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::testing {

// (exit status, standard output) of a shell command.
inline std::pair<int, std::string> run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, out};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

inline std::string quoted(const std::filesystem::path& path) {
    return "'" + path.string() + "'";
}

// Member names in archive order, as zipinfo lists them.
inline std::vector<std::string> zip_names(const std::filesystem::path& archive) {
    std::vector<std::string> names;
    const auto [status, out] = run_command("zipinfo -1 " + quoted(archive));
    if (status != 0) return names;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto end = out.find('\n', start);
        names.push_back(out.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

// Every member's bytes, uncompressed, one after another.
inline std::string unzipped_bytes(const std::filesystem::path& archive) {
    return run_command("unzip -p " + quoted(archive)).second;
}

inline std::string member_text(const std::filesystem::path& archive, const std::string& name) {
    return run_command("unzip -p " + quoted(archive) + " '" + name + "'").second;
}

}  // namespace quillmarsh::testing
