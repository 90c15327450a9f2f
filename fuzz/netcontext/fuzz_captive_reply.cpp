// A captive portal's reply is network input too: the body goes through the
// charset decoder and the classifier (meta refresh scan), the location header
// through the link filter.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "netcontext/captive_detect.h"
#include "netcontext/captive_probe.h"

namespace cd = quillmarsh::netcontext::captive_detect;
namespace cp = quillmarsh::netcontext::captive_probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static const char* const types[] = {"text/html", "text/html; charset=iso-8859-1",
                                        "text/plain; charset=windows-1252", "charset=us-ascii"};
    static const int statuses[] = {200, 204, 302, 511, 404, 307, 500, 301};
    const int status = statuses[data[0] % 8];
    const char* type = types[(data[0] >> 3) % 4];
    const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    // The second byte splits the rest into a location header and a body.
    const std::size_t cut = std::min<std::size_t>(data[1], rest.size());
    const std::string location(rest.substr(0, cut));
    const std::string text = cp::decode_body(rest.substr(cut), type);

    const quillmarsh::Json verdict = cd::classify(status, text, location, "");
    const auto& portal = verdict["portal_url"];
    if (portal.is_string()) {
        // Only links fit to show ever leave the classifier.
        if (!cd::usable_portal_url(portal.get<std::string>())) __builtin_trap();
        // The verdict is written into IPC answers; it must serialise.
        (void)verdict.dump();
    }
    return 0;
}
