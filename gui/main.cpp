// quillmarsh-agent: the desktop UI with --gui, the command line otherwise.
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

// Passes the arguments after the program name to the command line and returns its result, unless
// --gui appears at any position, which ends the run with EXIT_UNAVAILABLE.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& arg : args) {
        if (arg == "--gui") {
            std::cerr << "The desktop window isn't part of this build yet. Use the command line: "
                         "quillmarsh-agent --help\n";
            return quillmarsh::cli::EXIT_UNAVAILABLE;
        }
    }
    return quillmarsh::cli::run(args, {std::cin, std::cout, std::cerr});
}
