#include <csignal>
#include <iostream>
#include <thread>

#include "service_main.h"
#include "utils/log_router.h"

#ifdef _WIN32
#include "platform/windows/service_dispatcher.h"
//
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quillmarsh::service {
namespace {

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

#ifdef _WIN32

// A foreground run (no service manager started the process) ends on Ctrl-C,
// Ctrl-Break or the console closing. The handler runs on a thread of its own,
// so setting the event there is safe.
std::shared_ptr<Event>& console_stop() {
    static auto* stop = new std::shared_ptr<Event>(std::make_shared<Event>());
    return *stop;
}

BOOL WINAPI on_console_control(DWORD) {
    console_stop()->set();
    return TRUE;
}

std::shared_ptr<Event> stop_on_console_control() {
    ::SetConsoleCtrlHandler(on_console_control, TRUE);
    return console_stop();
}

#else

// SIGTERM (systemctl stop) and SIGINT (Ctrl-C) set the stop signal. They are
// blocked in every thread and taken by one waiter, since setting the event is
// not something a signal handler may do.
std::shared_ptr<Event> stop_on_signals() {
    auto stop = std::make_shared<Event>();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, stop] {
        for (;;) {
            int signal_number = 0;
            if (sigwait(&set, &signal_number) == 0) {
                log_router::get_logger("misc", "service")
                    ->info("stopping on {}", signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
                stop->set();
            }
        }
    }).detach();
    return stop;
}

#endif

}  // namespace

int service_main(const std::vector<std::string>& argv) {
    auto [accepted, unexpected] = parse_argv(argv);
    if (!unexpected.empty()) {
        std::cerr << "quillmarsh-agent-svc takes no arguments; it does not understand "
                  << join(unexpected) << std::endl;
        return EXIT_USAGE;
    }
#ifndef _WIN32
    // Before any thread exists, so every later thread inherits the mask.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif

    configure_logging();
    auto log = log_router::get_logger("misc", "service");
    if (!accepted.empty()) {
        log->warn(
            "this service was started with {}. The argument does nothing and comes from a "
            "registration written before it was removed; reinstalling the agent replaces it.",
            join(accepted));
    }
#ifdef _WIN32
    // Started by the service manager: the service runs the loop on its own
    // thread with its own stop signal (set by the stop and shutdown
    // controls), and this call returns once the service has stopped.
    os_windows::default_service_target() = [](std::shared_ptr<Event> stop) {
        return run(nullptr, std::move(stop));
    };
    if (os_windows::dispatch()) return EXIT_OK;
    log->info(
        "no Windows service controller started this process; running the agent in the "
        "foreground");
    return run(nullptr, stop_on_console_control());
#else
    return run(nullptr, stop_on_signals());
#endif
}

}  // namespace quillmarsh::service

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // glibc gives threads arenas of their own (up to eight per core), and each
    // keeps the memory its thread freed resident. The service's threads
    // spend their lives waiting, so one arena costs no contention worth
    // having and saves most of a megabyte of idle memory. Set before the
    // first thread starts.
    ::mallopt(M_ARENA_MAX, 1);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return quillmarsh::service::service_main(args);
    } catch (const std::exception& error) {
        quillmarsh::log_router::log_exception(quillmarsh::log_router::get_logger("misc", "service"),
                                              quillmarsh::log_router::Level::Critical,
                                              "the service stopped on a failure", error);
        quillmarsh::log_router::flush_all();
        std::cerr << "quillmarsh-agent-svc: " << error.what() << std::endl;
        return 1;
    }
}
