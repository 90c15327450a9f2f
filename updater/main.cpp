// quillmarsh-agent-updater: started by the service's platform updater backend.
#include <iostream>
#include <string>
#include <vector>

#include "updater.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    return quillmarsh::updater::run(args, std::cout, std::cerr);
}
