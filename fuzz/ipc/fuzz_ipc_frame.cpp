// A local client's bytes as the service reads them: the header, the body, and
// the routing of whatever decodes, through every method's payload validation.
// Framing may refuse only with IpcValidationError; dispatch must never throw;
// every answer must encode, and whatever the writer produces must read back
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/contract.h"
#include "ipc/framing.h"
#include "ipc/method_args.h"
#include "ipc/server.h"

using namespace quillmarsh;
using namespace quillmarsh::ipc;

namespace {

// A table shaped like the service's: every method validates its payload the
// way its handler does, without a controller behind it.
HandlerTable fuzz_table() {
    HandlerTable table;
    for (const auto& name : contract::names())
        table[name] = [](const Json&) { return Json::object(); };
    table["enroll"] = [](const Json& p) {
        const auto a = args::enroll(p);
        return Json{{"code", a.enrollment_code.has_value()}};
    };
    table["enroll_requirements"] = [](const Json& p) { return Json(args::enroll_requirements(p)); };
    table["disconnect"] = [](const Json& p) {
        const auto pause = args::disconnect(p);
        return pause ? Json(*pause) : Json(nullptr);
    };
    table["get_posture"] = [](const Json& p) { return Json(args::get_posture(p)); };
    table["report_ui_log"] = [](const Json& p) { return Json(args::report_ui_log(p)); };
    for (const char* name : {"set_full_tunnel", "set_kill_switch", "set_debug_logging"})
        table[name] = [](const Json& p) { return Json(args::enabled(p)); };
    table["get_log_tail"] = [](const Json& p) {
        const auto a = args::get_log_tail(p);
        return Json{{"subsystem", a.subsystem}, {"lines", a.lines}};
    };
    table["set_settings"] = [](const Json& p) { return args::set_settings(p); };
    table["open_os_setting"] = [](const Json& p) { return Json(args::open_os_setting(p)); };
    table["apply_update"] = [](const Json& p) { return Json(args::apply_update(p).version); };
    table["upload_support_bundle"] = [](const Json& p) {
        return Json(args::upload_support_bundle(p));
    };
    table["report_connection_answer"] = [](const Json& p) {
        return Json(args::report_connection_answer(p).event_id);
    };
    table["request_access"] = [](const Json& p) { return Json(args::request_access(p).target); };
    table["sign_out"] = [](const Json& p) { return Json(args::sign_out(p)); };
    table["report_user_posture"] = [](const Json& p) { return p; };
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const IpcServer server(fuzz_table());
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    try {
        const std::uint32_t declared = frame_length(bytes.substr(0, HEADER_SIZE));
        if (declared > MAX_FRAME_BYTES) std::abort();
    } catch (const IpcValidationError&) {
    }

    const std::string_view body = size >= HEADER_SIZE ? bytes.substr(HEADER_SIZE) : bytes;
    Json request;
    try {
        request = decode(body);
    } catch (const IpcValidationError&) {
        return 0;
    }
    if (!request.is_object()) std::abort();

    // The writer's output is pure ASCII and reads back to the same text.
    const std::string wire = to_wire_json(request);
    for (unsigned char c : wire) {
        if (c >= 0x80) std::abort();
    }
    if (to_wire_json(decode(wire)) != wire) std::abort();

    const PeerCredentials peer{1, 1000, 1000};
    const Json answer = server.dispatch(request, peer);
    if (!answer.is_object() || answer.size() != 5) std::abort();
    const Json refused = server.dispatch(request, std::nullopt);
    if (refused["error"] != "unauthorized") std::abort();
    try {
        const std::string frame = encode(answer);
        if (decode(std::string_view(frame).substr(HEADER_SIZE)).size() != 5) std::abort();
    } catch (const IpcValidationError&) {
        // Over the cap: the service closes such a connection.
    }
    return 0;
}
