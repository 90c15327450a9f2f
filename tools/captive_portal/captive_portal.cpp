// captive_portal: imitates what the captive-portal probe meets on a network,
// for tests and for a network-namespace lab.
//
//   captive_portal --mode MODE [--bind 127.0.0.1] [--port 0] [--location URL]
//                  [--body TEXT] [--size N] [--charset NAME] [--requests FILE]
//
// Modes (any GET path):
//   open      204 with no body, as the real connectivity-check endpoint
//   redirect  302 to --location (default: this server's /portal/login, which
//             serves the sign-in page)
//   login     200 with an HTML sign-in page, padded to --size characters
//   body      200 text/plain with --body (an endpoint that answers a text)
//   hang      accept and read the request, never answer
//   silent    listen but never accept: the connection opens, nothing comes back
//
// The chosen port is printed on standard output as the first line; the
// program then serves until SIGTERM or SIGINT. --requests appends one line
// per request: the method and path, then the request's header names.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace {

constexpr const char* LOGIN_PAGE_HEAD =
    "<!DOCTYPE html><html><head><title>Guest Wi-Fi</title>"
    "<meta http-equiv=\"refresh\" content=\"30; url=/portal/login\"></head><body>"
    "<h1>Welcome to Guest Wi-Fi</h1><form method=\"post\" action=\"/portal/login\">"
    "<input name=\"room\"><input type=\"submit\" value=\"Accept and connect\"></form>";
constexpr const char* LOGIN_PAGE_TAIL = "</body></html>";

std::string login_page(size_t size) {
    std::string page = LOGIN_PAGE_HEAD;
    const size_t tail = std::char_traits<char>::length(LOGIN_PAGE_TAIL);
    if (size > page.size() + tail) page.append(size - page.size() - tail, 'x');
    return page + LOGIN_PAGE_TAIL;
}

class Journal {
  public:
    explicit Journal(std::string path) : path_(std::move(path)) {}
    void add(const httplib::Request& request) {
        if (path_.empty()) return;
        std::string line = request.method + " " + request.path;
        for (const auto& [name, value] : request.headers) {
            // httplib adds the peer's address as pseudo-headers.
            if (name.rfind("REMOTE_", 0) == 0 || name.rfind("LOCAL_", 0) == 0) continue;
            line += " " + name;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        FILE* file = std::fopen(path_.c_str(), "ae");
        if (!file) return;
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }

  private:
    std::string path_;
    std::mutex mutex_;
};

void announce(int port) {
    std::cout << port << std::endl;
}

int silent(const std::string& host, int port, const sigset_t& stop) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        std::cerr << "silent mode takes an IPv4 address\n";
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t length = sizeof address;
    // The kernel completes handshakes into the backlog on its own; nobody ever
    // reads, so a client sees an open connection that never answers.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("listen");
        return 1;
    }
    announce(ntohs(address.sin_port));
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Imitates an open network, a captive portal or a silent network."};
    std::string mode = "open", host = "127.0.0.1", location, body, charset = "utf-8";
    std::string requests_path;
    int port = 0;
    size_t size = 0;
    app.add_option("--mode", mode, "open, redirect, login, body, hang or silent")
        ->check(CLI::IsMember({"open", "redirect", "login", "body", "hang", "silent"}));
    app.add_option("--bind", host, "address to listen on");
    app.add_option("--port", port, "port to listen on (0: chosen by the system)");
    app.add_option("--location", location, "where redirect mode points");
    app.add_option("--body", body, "what body mode answers");
    app.add_option("--size", size, "pad the sign-in page to this many characters");
    app.add_option("--charset", charset, "character set named for the sign-in page");
    app.add_option("--requests", requests_path, "append one line per request to this file");
    CLI11_PARSE(app, argc, argv);

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
    if (mode == "silent") return silent(host, port, stop);

    Journal journal(requests_path);
    std::atomic<bool> stopping{false};
    httplib::Server server;
    server.set_socket_options([](socket_t fd) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    });
    int bound = 0;
    const auto page = login_page(size);
    const auto page_type = "text/html; charset=" + charset;
    server.Get("/portal/login", [&](const httplib::Request& request, httplib::Response& response) {
        journal.add(request);
        response.set_content(page, page_type.c_str());
    });
    server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
        journal.add(request);
        if (mode == "open") {
            response.status = 204;
        } else if (mode == "redirect") {
            response.status = 302;
            response.set_header(
                "Location", location.empty() ? fmt::format("http://{}:{}/portal/login", host, bound)
                                             : location);
            response.set_content("<html><body>Redirecting to the sign-in page</body></html>",
                                 "text/html");
        } else if (mode == "login") {
            response.set_content(page, page_type.c_str());
        } else if (mode == "body") {
            response.set_content(body, "text/plain; charset=utf-8");
        } else {  // hang
            while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });

    bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        std::cerr << "captive_portal: cannot listen on " << host << "\n";
        return 1;
    }
    announce(bound);
    std::thread stopper([&] {
        int signal_number = 0;
        sigwait(&stop, &signal_number);
        stopping = true;
        server.stop();
    });
    server.listen_after_bind();
    if (!stopping.load()) kill(getpid(), SIGTERM);  // a failed listen: wake the stopper
    stopper.join();
    return 0;
}
