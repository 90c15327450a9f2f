// Interface names as the host lists them at start-up, classified into ours
// and unattributed. The names come from the host, so anything may be there:
// only names with our prefix that are interface names come out, each once,
// and only one the backend called managed may ever be taken down.
//
// Input: the first byte's low bit says whether a reading was taken, the next
// whether it was complete; the rest is names, one per line. A name starting
// with '*' is listed and managed, one starting with '+' is managed only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "tunnel/leftover_state.h"
#include "tunnel/site_plan.h"
#include "tunnel/wg_config.h"

using namespace quillmarsh;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    if (!(flags & 1)) {
        const Json out = leftover_state::classify(leftover_state::unavailable(rest));
        check(out["looked"] == false && out["complete"].is_null());
        check(out["ours"].empty() && out["unattributed"].empty());
        check(rest.empty() ? out["detail"].is_null() : out["detail"] == rest);
        const Json none = leftover_state::classify(leftover_state::reading(std::nullopt));
        check(none["looked"] == false && none["detail"].is_string());
        return 0;
    }

    platform_dispatch::ManagedInterfaces found;
    found.complete = (flags & 2) != 0;
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        auto end = rest.find('\n', pos);
        if (end == std::string::npos) end = rest.size();
        std::string name = rest.substr(pos, end - pos);
        pos = end + 1;
        if (!name.empty() && name[0] == '*') {
            name.erase(0, 1);
            found.names.push_back(name);
            found.managed.push_back(name);
        } else if (!name.empty() && name[0] == '+') {
            found.managed.push_back(name.substr(1));
        } else {
            found.names.push_back(name);
        }
    }

    const Json out = leftover_state::classify(leftover_state::reading(found));
    check(out.size() == 5 && out["looked"] == true && out["complete"] == found.complete);
    check(out["detail"].is_null());
    // Only interface names reach the answer, so it always encodes.
    (void)out.dump();

    std::set<std::string> seen;
    std::size_t expected = 0;
    for (const auto& name : found.names) {
        if (name.rfind(site_plan::INTERFACE_PREFIX, 0) == 0 && wg_config::is_interface_name(name) &&
            seen.insert(name).second)
            ++expected;
    }
    check(out["ours"].size() + out["unattributed"].size() == expected);

    std::set<std::string> listed;
    for (const char* group : {"ours", "unattributed"}) {
        const bool managed = std::string(group) == "ours";
        for (const auto& entry : out[group]) {
            check(entry.size() == 2 && entry["managed"] == managed);
            const std::string name = entry["interface"].get<std::string>();
            check(listed.insert(name).second);
            check(name.rfind(site_plan::INTERFACE_PREFIX, 0) == 0);
            check(wg_config::is_interface_name(name) && contains(found.names, name));
            check(contains(found.managed, name) == managed);
        }
    }
    return 0;
}
