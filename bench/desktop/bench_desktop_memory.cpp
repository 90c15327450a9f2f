// The desktop window's cost while it sits there polling status: proportional
// set size (PSS, shared libraries split between their users) and CPU time over
// a minute, first tray only, then with the window open after visiting every
// tab. Runs on Xvfb with
// trayer as tray host, against the real service with an enrolled, connected
// device (dry run). Prints each figure beside its goal and exits 1 when one is
// missed. QM_BENCH_SECONDS shortens or lengthens the minute.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e_support.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;
namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;

namespace {

// Peak-friendly reading of one process: the kernel gives kB, so 30720 becomes 30.0. A missing file
// or missing Pss line gives -1, which can't raise a maximum that starts at 0.
double pss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long kb = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> kb;
            return kb / 1024.0;
        }
        // Drops the rest of the line, so the next word read is again a line's first. Only an exact
        // "Pss:" matches, not longer names such as "Pss_Anon:".
        in.ignore(1 << 20, '\n');
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in field 2 may itself hold spaces or brackets, so counting starts after the
    // last ')'; the + 2 steps over it and the space to field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    // Fields 14 and 15 are in clock ticks: at 100 ticks a second, 200 user and 50 system ticks
    // make 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    // Trailing newlines and spaces are gone by now, so the caller can splice the result into
    // another command line. It is empty when the command could not be started.
    return out;
}

std::string display_of(const std::vector<std::string>& env) {
    for (const auto& entry : env)
        if (entry.rfind("DISPLAY=", 0) == 0) return entry.substr(8);
    return ":0";
}

// The highest of the once-a-second PSS samples in MB, and CPU time as a share of one core over the
// whole interval.
struct Figures {
    double pss_max = 0, cpu_percent = 0;
};

// Starts a fresh desktop process, lets it settle, samples it and stops it again. The tag names the
// output files and also decides the path: only "window" visits the tabs.
Figures measure(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& dir, int seconds, const std::string& tag) {
    const pid_t gui = qt::spawn_process(QM_DESKTOP_BINARY, args, env, dir / "empty",
                                        dir / (tag + ".out"), dir / (tag + ".err"));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // start-up is not the steady state
    if (tag == "window") {
        // Every tab once, as a person looking around would: each fills its
        // tables and forms, which is what the window holds afterwards.
        const std::string x = "DISPLAY=" + display_of(env) + " /usr/bin/xdotool ";
        const std::string id = run(x + "search --onlyvisible --name '^Quillmarsh$' | head -1");
        for (int tab = 0; tab < 8; ++tab) {
            if (std::system((x + "windowfocus --sync " + id + " key ctrl+Tab").c_str()) != 0) break;
            // Gives a tab time to fill before the next key. Eight pauses add about 12 s, all
            // before the CPU baseline is read.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
    }
    // Read after start-up and the tab visits, so neither counts towards the idle CPU figure.
    const double cpu0 = cpu_seconds(gui);
    const auto t0 = std::chrono::steady_clock::now();
    Figures out;
    for (int i = 0; i < seconds; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        out.pss_max = std::max(out.pss_max, pss_mb(gui));
    }
    // The loop takes longer than its nominal seconds because of the reads between sleeps, so the
    // real elapsed time is the divisor. For example, 0.3 s of CPU over 60 s is 0.5 %.
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.cpu_percent = 100.0 * (cpu_seconds(gui) - cpu0) / wall;
    ::kill(gui, SIGTERM);
    qt::wait_exit(gui, std::chrono::seconds(5));
    return out;
}

bool report(const char* what, double value, double goal, const char* unit) {
    // Landing exactly on the goal counts as met, with a ratio of 1.00.
    const bool met = value <= goal;
    std::printf("%-28s %8.2f %-3s goal <= %6.2f %-3s ratio %.2f  %s\n", what, value, unit, goal,
                unit, value / goal, met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_desktop_memory: needs root (the credential store)\n");
        // Kept apart from 1, which means a goal was missed.
        return 2;
    }
    const char* env_seconds = std::getenv("QM_BENCH_SECONDS");
    // atoi gives 0 for text that is no number, so such a setting runs for the 5 s minimum, as does
    // a negative one.
    const int seconds = env_seconds ? std::max(5, std::atoi(env_seconds)) : 60;

    StandinOptions options;
    options.provisioning_key = "pk-bench-desktop";
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}},
                         {"auto_approve_principal", "ana@corp.example"}};
    AgentSandbox box(options);
    box.start_service();
    // The key text repeats options.provisioning_key above; change the two together.
    box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-bench-desktop\n");
    box.cli({"sign-in"});
    box.cli({"connect"});

    const fs::path dir = box.dir().path();
    qt::write_text(dir / "empty", "");
    fs::create_directories(dir / "xdg");
    // Programs expect XDG_RUNTIME_DIR to be open to its owner alone.
    fs::permissions(dir / "xdg", fs::perms::owner_all);
    // Picks a display from :500 to :799, away from the usual low numbers; process 4321 gives 500 +
    // 121, so :621.
    const std::string display = ":" + std::to_string(500 + ::getpid() % 300);
    const pid_t xvfb = qt::spawn_process(
        "/usr/bin/Xvfb", {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        {"PATH=/usr/bin:/bin"}, dir / "empty", dir / "xvfb.out", dir / "xvfb.err");
    // The X server has to be up before trayer connects, and trayer before the desktop program
    // looks for a tray.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const pid_t trayer = qt::spawn_process(
        "/usr/bin/trayer", {"--edge", "top", "--align", "right", "--widthtype", "request"},
        {"DISPLAY=" + display, "PATH=/usr/bin:/bin"}, dir / "empty", dir / "trayer.out",
        dir / "trayer.err");
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<std::string> env = box.environment();
    env.push_back("DISPLAY=" + display);
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "xdg").string());
    env.push_back("XDG_STATE_HOME=" + (dir / "home" / "state").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "home" / "config").string());

    std::printf("desktop window over %d s of status polling (service state: %s)\n", seconds,
                box.status().value("state", Json("?")).dump().c_str());
    const Figures tray = measure({"--trayonly"}, env, dir, seconds, "tray");
    // Begins only after the tray-only process was told to stop and waited for, so the two runs
    // don't share a process.
    const Figures window = measure({}, env, dir, seconds, "window");
    bool met = true;
    // &= still calls report after a miss, where && would skip it, so all four figures are printed.
    met &= report("tray only, PSS", tray.pss_max, 30.0, "MB");
    met &= report("tray only, CPU", tray.cpu_percent, 0.5, "%");
    met &= report("window open, PSS", window.pss_max, 50.0, "MB");
    met &= report("window open, CPU", window.cpu_percent, 0.5, "%");

    ::kill(trayer, SIGTERM);
    // The tray host goes before the X server it is connected to.
    qt::wait_exit(trayer, std::chrono::seconds(5));
    ::kill(xvfb, SIGTERM);
    qt::wait_exit(xvfb, std::chrono::seconds(5));
    return met ? 0 : 1;
}
