// quillmarsh-agent: the desktop UI with --gui, the command line otherwise.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

namespace {

// The window is a program of its own beside this one, so the command line
// needs no Qt and works on a machine without a display. The Windows build has
// no window yet (no Qt for MinGW here): the command line is its interface.
int exec_desktop([[maybe_unused]] const std::vector<std::string>& args) {
#ifndef _WIN32
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto desktop =
        (ec ? std::filesystem::path() : self.parent_path()) / "quillmarsh-agent-gui";
    if (!ec && std::filesystem::exists(desktop)) {
        std::vector<std::string> argv_text{desktop.string()};
        for (const auto& arg : args)
            if (arg != "--gui") argv_text.push_back(arg);
        std::vector<char*> argv;
        for (auto& arg : argv_text) argv.push_back(arg.data());
        argv.push_back(nullptr);
        ::execv(desktop.c_str(), argv.data());
    }
#endif
    std::cerr << "The desktop window isn't installed with this copy of Quillmarsh. Use the command "
                 "line: quillmarsh-agent --help\n";
    return quillmarsh::cli::EXIT_UNAVAILABLE;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args)
        if (arg == "--gui") return exec_desktop(args);
    return quillmarsh::cli::run(args, {std::cin, std::cout, std::cerr});
}
