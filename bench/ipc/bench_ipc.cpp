// get_status over the real IPC socket against a real controller, beside two
// minimal Unix-socket echo servers measured in the same run:
//  - echo/threaded: one thread per connection, the service's own model;
//  - echo/inline: the accept thread answers itself (the cheapest possible).
// Both echo servers speak the same connection-per-request pattern: connect,
// send the request frame, read one frame of the size the service answers,
// close. Reported: p50/p99 round trip for one client, requests per second for
// 1, 4 and 16 concurrent clients, and every figure as a ratio to the echoes.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_controller.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/server.h"
#include "ipc_handlers.h"
#include "platform/backends/secure_store.h"
#include "platform/platform_dispatch.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace ipc = quillmarsh::ipc;
namespace pd = quillmarsh::platform_dispatch;
using quillmarsh::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps nothing, whatever its name says: set discards the value and get finds none. It reports
// itself available, so the controller runs against an empty store in place of the machine's own.
class MemoryStore : public pd::SecureStoreBackend {
  public:
    std::string name() const override { return "memory"; }
    std::optional<bool> available() override { return true; }
    std::optional<std::string> get(const std::string&, const std::string&) override {
        return std::nullopt;
    }
    void set(const std::string&, const std::string&, const std::string&) override {}
    bool remove(const std::string&, const std::string&) override { return false; }
};

// The structure starts zeroed and the copy leaves out the last byte, so the path stays terminated.
// It has to fit in sun_path less that byte.
sockaddr_un address_of(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A stream may deliver a frame in pieces, so this loops until all bytes are in. False means the
// peer closed or recv failed; a count of zero succeeds without reading.
bool read_exact(int fd, char* into, std::size_t count) {
    std::size_t have = 0;
    while (have < count) {
        const ssize_t n = ::recv(fd, into + have, count - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
// benchmark. The error is not reported here; echo_request notices it when no reply arrives.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads one frame and answers with `reply`.
void echo_once(int fd, const std::string& reply) {
    // Uses the service's own framing: four header bytes give the body length. The body is read in
    // full but not looked at, and the reply is the same whatever was asked. The descriptor belongs
    // to this function, which closes it on every path.
    char header[4];
    if (read_exact(fd, header, 4)) {
        const std::uint32_t length = ipc::frame_length(std::string_view(header, 4));
        std::string body(length, '\0');
        if (read_exact(fd, body.data(), length)) write_all(fd, reply);
    }
    ::close(fd);
}

// A listener with one accept thread. The threaded flag decides whether that thread hands each
// connection to a new one or answers it before accepting the next.
class EchoServer {
  public:
    EchoServer(const fs::path& path, std::string reply, bool threaded)
        : path_(path), reply_(std::move(reply)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        ::unlink(path.c_str());
        // The socket is bound and listening before the constructor returns, so a client can
        // connect at once. The path is unlinked first because bind refuses one that exists. The
        // backlog of 8 is below the 16 clients of the largest run; a blocking connect then waits
        // for room.
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0)
            std::abort();
        thread_ = std::thread([this, threaded] {
            while (!stop_) {
                // The 100 ms timeout lets the loop look at stop_ again when no client comes; a
                // plain accept could block the destructor's join indefinitely.
                pollfd waiting{fd_, POLLIN, 0};
                if (::poll(&waiting, 1, 100) <= 0) continue;
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                if (threaded)
                    std::thread([this, conn] { echo_once(conn, reply_); }).detach();
                else
                    echo_once(conn, reply_);
            }
        });
    }
    // The accept thread is joined before the descriptor is closed, so it never polls a closed or
    // reused number.
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

  private:
    fs::path path_;
    std::string reply_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The raw client side of the echo: the same frame the IPC client sends.
void echo_request(const fs::path& path, const std::string& frame) {
    // Opens a new connection for each request. Any failure aborts the program, so a broken
    // exchange cannot pass as a fast sample.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        std::abort();
    write_all(fd, frame);
    char header[4];
    if (!read_exact(fd, header, 4)) std::abort();
    // The whole reply is read before returning, so the measured time covers its full transfer.
    std::string body(ipc::frame_length(std::string_view(header, 4)), '\0');
    if (!read_exact(fd, body.data(), body.size())) std::abort();
    ::close(fd);
}

// Holds everything the benchmarks talk to. Members are initialised before the constructor body
// runs, so the store override is already in place when the controller is made; the environment and
// the log directory are set before that too.
struct Fixture {
    Fixture() : dir(fs::temp_directory_path() / ("qm-bench-ipc-" + std::to_string(::getpid()))) {
        fs::create_directories(dir);
        ::setenv("QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").c_str(), 1);
        ::setenv("QUILLMARSH_AGENT_STATE_DIR", (dir / "state").c_str(), 1);
        ::setenv("QUILLMARSH_AGENT_DRYRUN", "1", 1);
        ::unsetenv("QUILLMARSH_AGENT_BROKER_URL");
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Info);
        controller = std::make_unique<quillmarsh::service::AgentController>();
        controller->load_state();
        ipc::IpcServerOptions options;
        options.socket_path = dir / "agent.sock";
        server = std::make_unique<ipc::IpcServer>(ipc::build_handlers(*controller), options);
        server->start();
        client = std::make_unique<ipc::IpcClient>(options.socket_path->string());

        // The echoes send and answer frames of the sizes the service exchanges.
        request_frame = ipc::encode(
            ipc::build_request("get_status", Json::object(), nullptr, ipc::new_request_id()));
        // The answer is encoded once and both echo servers get the same bytes, so an echo request
        // carries the size of a status answer without the work of producing one.
        reply_frame = ipc::encode(ipc::build_response("x", to_json(controller->status())));
        threaded = std::make_unique<EchoServer>(dir / "echo-threaded.sock", reply_frame, true);
        inline_echo = std::make_unique<EchoServer>(dir / "echo-inline.sock", reply_frame, false);
    }
    ~Fixture() {
        // Stops the server, then waits for its open connections to finish before anything they
        // might use is destroyed. The server goes before the controller its handlers were built
        // from, and logging is reset before its directory is removed.
        server->stop();
        while (server->active_connections() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threaded.reset();
        inline_echo.reset();
        server.reset();
        controller.reset();
        quillmarsh::log_router::reset_for_tests();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    fs::path dir;
    pd::ScopedBackendOverride store{pd::BackendKind::SecureStore, std::make_shared<MemoryStore>()};
    std::unique_ptr<quillmarsh::service::AgentController> controller;
    std::unique_ptr<ipc::IpcServer> server;
    std::unique_ptr<ipc::IpcClient> client;
    std::string request_frame, reply_frame;
    std::unique_ptr<EchoServer> threaded, inline_echo;
};

// The benchmark functions are registered before main runs and take no argument of ours, so they
// reach the fixture through this pointer. It is valid only while main runs the benchmarks.
Fixture* fixture = nullptr;

// The values serve as benchmark arguments, as keys in Results and as indexes into TARGET_NAMES, so
// the two lists must keep the same order.
enum Target { IPC = 0, ECHO_THREADED = 1, ECHO_INLINE = 2 };
const char* const TARGET_NAMES[] = {"ipc get_status", "echo/threaded", "echo/inline"};

// BM_Throughput calls this from up to 16 threads at once: they share one IpcClient and only read
// the fixture's frames and paths.
void one_request(Target target) {
    switch (target) {
        case IPC:
            benchmark::DoNotOptimize(fixture->client->request("get_status"));
            break;
        case ECHO_THREADED:
            echo_request(fixture->dir / "echo-threaded.sock", fixture->request_frame);
            break;
        case ECHO_INLINE:
            echo_request(fixture->dir / "echo-inline.sock", fixture->request_frame);
            break;
    }
}

// Filled by the benchmark functions and read by summary() after they have finished. A repeated run
// of the same target replaces its earlier figure.
struct Results {
    std::mutex mutex;
    std::map<int, std::pair<double, double>> latency_us;  // target -> (p50, p99)
    std::map<std::pair<int, int>, double> per_second;     // (target, clients) -> req/s
};
Results results;

// Sorts its own copy and picks by rank: with 10,000 samples, 0.50 takes index 5000 and 0.99 takes
// index 9900. The min keeps a q of 1 inside the list. At least one sample is needed.
double percentile(std::vector<double> samples, double q) {
    std::sort(samples.begin(), samples.end());
    const std::size_t at = std::min(
        samples.size() - 1, static_cast<std::size_t>(q * static_cast<double>(samples.size())));
    return samples[at];
}

void BM_RoundTrip(benchmark::State& state) {
    const auto target = static_cast<Target>(state.range(0));
    for (int i = 0; i < 200; ++i) one_request(target);  // warm up
    std::vector<double> samples;
    // Room for more than the 10,000 registered iterations, so the vector does not reallocate
    // between samples.
    samples.reserve(20000);
    for (auto _ : state) {
        // Each request is timed by hand because the library reports an average, from which no
        // percentile can be had.
        const auto start = Clock::now();
        one_request(target);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double p50 = percentile(samples, 0.50), p99 = percentile(samples, 0.99);
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    state.SetLabel(TARGET_NAMES[target]);
    std::lock_guard<std::mutex> lock(results.mutex);
    results.latency_us[target] = {p50, p99};
}

// Starts its own client threads, so the measured time includes creating and joining them.
// Spreading that over 400 requests per client keeps its share small.
void BM_Throughput(benchmark::State& state) {
    const auto target = static_cast<Target>(state.range(0));
    const int clients = static_cast<int>(state.range(1));
    constexpr int PER_CLIENT = 400;
    double total_requests = 0, total_seconds = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([target] {
                for (int i = 0; i < PER_CLIENT; ++i) one_request(target);
            });
        for (auto& t : threads) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Passes on the hand-measured time, which UseManualTime in the registration below makes
        // the library report.
        state.SetIterationTime(seconds);
        total_requests += clients * PER_CLIENT;
        total_seconds += seconds;
    }
    // Total requests over total time, so a slow iteration weighs by its length. With 16 clients,
    // three iterations make 19,200 requests; in 2.4 s that is 8,000 per second.
    const double rate = total_requests / total_seconds;
    state.counters["req_per_s"] = rate;
    state.SetLabel(TARGET_NAMES[target]);
    std::lock_guard<std::mutex> lock(results.mutex);
    results.per_second[{target, clients}] = rate;
}

// A fixed iteration count gives all three targets the same number of samples, so their percentiles
// compare.
BENCHMARK(BM_RoundTrip)
    ->Arg(IPC)
    ->Arg(ECHO_THREADED)
    ->Arg(ECHO_INLINE)
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);
// Every target is paired with every client count, nine runs in all.
BENCHMARK(BM_Throughput)
    ->ArgsProduct({{IPC, ECHO_THREADED, ECHO_INLINE}, {1, 4, 16}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void summary() {
    const auto& lat = results.latency_us;
    // A command-line filter can leave targets out, and at() below would throw for a missing one.
    if (lat.size() < 3) return;
    std::printf("\nSummary (same run)\n");
    std::printf("  round trip, one client:  %-16s p50 %7.1f us  p99 %7.1f us\n", TARGET_NAMES[IPC],
                lat.at(IPC).first, lat.at(IPC).second);
    // Latency is shown as ipc/echo and throughput as echo/ipc, so in both a figure above 1 means
    // the service is slower. A p50 of 300 us against 100 us prints 3.00x.
    for (int t : {ECHO_THREADED, ECHO_INLINE}) {
        std::printf(
            "                           %-16s p50 %7.1f us  p99 %7.1f us   ipc/echo: p50 %.2fx  "
            "p99 %.2fx\n",
            TARGET_NAMES[t], lat.at(t).first, lat.at(t).second, lat.at(IPC).first / lat.at(t).first,
            lat.at(IPC).second / lat.at(t).second);
    }
    for (int clients : {1, 4, 16}) {
        const double ipc_rate = results.per_second[{IPC, clients}];
        std::printf("  throughput, %2d clients:  ipc %8.0f req/s", clients, ipc_rate);
        for (int t : {ECHO_THREADED, ECHO_INLINE}) {
            const double echo = results.per_second[{t, clients}];
            std::printf("   %s %8.0f req/s (echo/ipc %.2fx)", TARGET_NAMES[t], echo,
                        echo / ipc_rate);
        }
        std::printf("\n");
    }
    // The verdicts are only printed; a missed goal does not change the exit code.
    const double p99 = lat.at(IPC).second;
    std::printf(
        "  goal: ipc p99 under 1000 us: %s; p99 within 3x of echo/threaded: %s, of "
        "echo/inline: %s\n",
        p99 < 1000.0 ? "met" : "NOT met", p99 <= 3 * lat.at(ECHO_THREADED).second ? "yes" : "no",
        p99 <= 3 * lat.at(ECHO_INLINE).second ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has taken out the flags it knows, so whatever remains is a mistake. It is refused
    // before the fixture creates directories and servers.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Fixture f;
    fixture = &f;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary();
    // Cleared before f is destroyed on return, so the pointer does not outlive the fixture.
    fixture = nullptr;
    return 0;
}
