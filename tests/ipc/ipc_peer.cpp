// A peer process for the peer-authorisation tests, run under another uid:
//   ipc_peer serve PATH GROUP   serve get_status (answering this uid) until stdin closes
//   ipc_peer call PATH METHOD   one IpcClient request; prints the outcome as JSON
//   ipc_peer listen PATH        connect, send nothing, print every frame until closed
#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "ipc/client.h"
#include "ipc/server.h"
#include "socket_util.h"

namespace ipc = quillmarsh::ipc;
using quillmarsh::Json;

namespace {

int serve(const std::string& path, const std::string& group) {
    ipc::HandlerTable table;
    table["get_status"] = [](const Json&) {
        return Json{{"uid", static_cast<std::int64_t>(::geteuid())}};
    };
    ipc::IpcServerOptions options;
    options.socket_path = path;
    options.group = group;
    ipc::IpcServer server(table, options);
    server.start();
    std::cout << "ready" << std::endl;
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    server.stop();
    return 0;
}

int call(const std::string& path, const std::string& method) {
    Json out;
    try {
        out["kind"] = "ok";
        out["result"] = ipc::IpcClient(path, ipc::Seconds(5)).request(method);
    } catch (const quillmarsh::AgentError& error) {
        out = {{"kind", error.kind()}, {"message", error.what()}, {"reason", error.reason()}};
    } catch (const std::exception& error) {
        out = {{"kind", "other"}, {"message", error.what()}};
    }
    std::cout << out.dump() << std::endl;
    return 0;
}

int listen_only(const std::string& path) {
    Json out;
    try {
        ipc::testing::RawClient client(path);
        const auto read = client.read_all(std::chrono::seconds(15));
        out["closed"] = read.closed;
        out["frames"] = ipc::testing::frames_in(read.bytes);
    } catch (const std::exception& error) {
        out["error"] = error.what();
    }
    std::cout << out.dump() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 4) return serve(argv[2], argv[3]);
    if (mode == "call" && argc == 4) return call(argv[2], argv[3]);
    if (mode == "listen" && argc == 3) return listen_only(argv[2]);
    std::cerr << "usage: ipc_peer serve PATH GROUP | call PATH METHOD | listen PATH" << std::endl;
    return 2;
}
