// How soon the tray icon shows what a person chose from its menu, with the
// window hidden (tray only): Pause for 15 minutes, Resume, Disconnect and
// Connect, each chosen with the mouse and the menu's keys through xdotool on
// a virtual display with trayer as tray host, against the real service with a
// connected device (dry run). The time runs from the key that chose the item
// to the moment the icon's picture changed, which the window logs to the
// millisecond ("tray shows ..."). Prints the median and p95 per action, and
// the p95 over Pause, Resume and Disconnect against the goal (0.5 s); exits 1
// when it is missed. Connect is shown for comparison: it waits on the tunnel.
// QM_BENCH_ROUNDS sets the rounds (default 8).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e_support.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;
namespace fs = std::filesystem;
namespace qt = quillmarsh::testing;

namespace {

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe)) out += buf;
        ::pclose(pipe);
    }
    return out;
}

// Milliseconds since the epoch of a log line's "YYYY-MM-DD HH:MM:SS,mmm"
// (local time, as the log writes it).
long long line_ms(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
        return -1;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    return static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
}

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first "tray shows WHAT" logged at or after `since`, in ms; -1 when none
// came within `bound_ms`.
long long wait_for_picture(const fs::path& log, const std::string& what, long long since,
                           int bound_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find("tray shows " + what) == std::string::npos) continue;
            const long long at = line_ms(line);
            if (at >= since) return at;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_tray_latency: needs root (the credential store)\n");
        return 2;
    }
    const char* env_rounds = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = env_rounds ? std::max(2, std::atoi(env_rounds)) : 8;

    StandinOptions options;
    options.provisioning_key = "pk-bench-tray";
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}},
                         {"auto_approve_principal", "ana@corp.example"}};
    AgentSandbox box(options);
    box.start_service();
    box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-bench-tray\n");
    box.cli({"sign-in"});
    box.cli({"connect"});

    const fs::path dir = box.dir().path();
    qt::write_text(dir / "empty", "");
    fs::create_directories(dir / "xdg");
    fs::permissions(dir / "xdg", fs::perms::owner_all);
    const std::string display = ":" + std::to_string(500 + (::getpid() + 150) % 300);
    const pid_t xvfb = qt::spawn_process(
        "/usr/bin/Xvfb", {display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        {"PATH=/usr/bin:/bin"}, dir / "empty", dir / "xvfb.out", dir / "xvfb.err");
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
    const fs::path log = dir / "home" / "state" / "quillmarsh-agent" / "logs" / "ui.log";
    const pid_t gui = qt::spawn_process(QM_DESKTOP_BINARY, {"--trayonly"}, env, dir / "empty",
                                        dir / "gui.out", dir / "gui.err");
    const std::string x = "DISPLAY=" + display + " /usr/bin/xdotool ";
    int status = 1;
    if (wait_for_picture(log, "Connected", 0, 20000) < 0) {
        std::fprintf(stderr, "bench_tray_latency: the tray never showed Connected\n");
    } else {
        // The icon in the tray: the middle of trayer's panel, its widest window.
        int best = 0, icon_x = 0, icon_y = 0;
        std::istringstream ids(run(x + "search --onlyvisible --class trayer 2>/dev/null"));
        for (std::string id; ids >> id;) {
            std::map<std::string, int> geo;
            std::istringstream lines(run(x + "getwindowgeometry --shell " + id));
            for (std::string line; std::getline(lines, line);)
                if (auto eq = line.find('='); eq != std::string::npos)
                    geo[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            if (geo["WIDTH"] > best) {
                best = geo["WIDTH"];
                icon_x = geo["X"] + geo["WIDTH"] / 2;
                icon_y = geo["Y"] + geo["HEIGHT"] / 2;
            }
        }
        // Menu item, its keys, and the picture it leads to.
        struct Step {
            const char* action;
            const char* keys;
            const char* shows;
        };
        const Step steps[] = {{"pause", "p Right Return", "Paused"},
                              {"resume", "r", "Connected"},
                              {"disconnect", "d", "Not connected"},
                              {"connect", "c", "Connected"}};
        std::map<std::string, std::vector<double>> seconds, settled;
        std::vector<double> all;
        bool lost = false;
        for (int round = 0; round < rounds && !lost; ++round) {
            for (const auto& step : steps) {
                run(x + "mousemove " + std::to_string(icon_x) + " " + std::to_string(icon_y) +
                    " click 3");
                std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the menu opens
                const long long pressed = now_ms();
                run(x + "key " + step.keys);
                // The first new picture is the feedback; the one named is
                // where it settles (Resume and Connect pass "Connecting...").
                const long long first = wait_for_picture(log, "", pressed, 10000);
                const long long shown = wait_for_picture(log, step.shows, pressed, 10000);
                if (first < 0 || shown < 0) {
                    std::fprintf(stderr, "bench_tray_latency: %s never showed %s\n", step.action,
                                 step.shows);
                    lost = true;
                    break;
                }
                const double s = static_cast<double>(first - pressed) / 1000.0;
                seconds[step.action].push_back(s);
                settled[step.action].push_back(static_cast<double>(shown - pressed) / 1000.0);
                if (std::string(step.action) != "connect") all.push_back(s);
                // Connecting again settles before the next round.
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
        }
        if (!lost) {
            std::printf("tray menu to icon, window hidden, %d rounds\n", rounds);
            for (const auto& step : steps) {
                const auto& v = seconds[step.action];
                const auto& w = settled[step.action];
                std::printf(
                    "%-11s first change median %6.3f s  p95 %6.3f s   settled (%s) p95 %6.3f s\n",
                    step.action, percentile(v, 0.5), percentile(v, 0.95), step.shows,
                    percentile(w, 0.95));
            }
            const double p95 = percentile(all, 0.95);
            const bool met = p95 <= 0.5;
            std::printf("%-11s p95 %6.3f s  goal <= 0.500 s  ratio %.2f  %s\n",
                        "pause/resume/disconnect", p95, p95 / 0.5, met ? "met" : "MISSED");
            status = met ? 0 : 1;
        }
    }
    ::kill(gui, SIGTERM);
    qt::wait_exit(gui, std::chrono::seconds(5));
    ::kill(trayer, SIGTERM);
    qt::wait_exit(trayer, std::chrono::seconds(5));
    ::kill(xvfb, SIGTERM);
    qt::wait_exit(xvfb, std::chrono::seconds(5));
    return status;
}
