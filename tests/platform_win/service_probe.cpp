// A small program for the live Windows tests: registered with the SCM it runs
// as a service through the real dispatcher; run directly it echoes its
// arguments, sleeps or exits with a given code.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/windows/service_dispatcher.h"

namespace win = quillmarsh::os_windows;

namespace {

// Beside the program: a service gets none of the test's environment.
std::string beside_me(const char* name) {
    char path[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, n);
    return self.substr(0, self.find_last_of("\\/") + 1) + name;
}

void note(const std::string& text) {
    std::ofstream(beside_me("qm_service_probe.state"), std::ios::app) << text << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--echo-args") {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
        return 0;
    }
    if (mode == "--sleep" && argc > 2) {
        ::Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "--exit" && argc > 2) return std::atoi(argv[2]);

    win::default_service_target() = [](std::shared_ptr<quillmarsh::Event> stop) {
        note("running");
        if (::GetFileAttributesA(beside_me("qm_service_probe.fail").c_str()) !=
            INVALID_FILE_ATTRIBUTES)
            throw std::runtime_error("asked to fail");
        stop->wait();
        note("stopped cleanly");
        return 0;
    };
    if (!win::dispatch()) {
        std::puts("foreground");
        return 3;
    }
    return 0;
}
