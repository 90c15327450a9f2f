// The two texts the Linux WireGuard backend reads: what `wg show <if> dump`
// prints and a rendered configuration it splits before `wg setconf`. Neither
// may crash, and neither may carry a key where the caller does not expect
// one: the dump's private and preshared keys are dropped, the stored half of
// a split configuration holds no key, and a refusal never quotes one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/wg_text.h"
#include "utils/errors.h"

using namespace quillmarsh;
using namespace quillmarsh::os_linux;

namespace {

// No input byte sequence contains these once inputs holding them are skipped.
constexpr std::string_view PRIVATE_MARK = "\x01private-mark\x01";
constexpr std::string_view SHARED_MARK = "\x01shared-mark\x01";

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> split_keep_empty(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto end = text.find(sep, pos);
        out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) return out;
        pos = end + 1;
    }
}

std::string join(const std::vector<std::string>& items, char sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(sep);
        out += items[i];
    }
    return out;
}

bool is_count(const Json& value) {
    return value.is_number_integer() && value.get<long long>() >= 0;
}

bool is_text_or_null(const Json& value) {
    return value.is_null() || (value.is_string() && !value.get_ref<const std::string&>().empty());
}

void check_dump_shape(const Json& dump) {
    if (dump.is_null()) return;
    check(dump.is_object() && dump.size() == 4);
    check(is_text_or_null(dump.at("public_key")));
    check(is_count(dump.at("listen_port")));
    check(is_text_or_null(dump.at("fwmark")));
    check(dump.at("peers").is_array());
    for (const auto& peer : dump["peers"]) {
        check(peer.is_object() && peer.size() == 7);
        check(is_text_or_null(peer.at("public_key")) && is_text_or_null(peer.at("endpoint")));
        check(peer.at("allowed_ips").is_array());
        for (const auto& ip : peer["allowed_ips"])
            check(ip.is_string() && !ip.get<std::string>().empty());
        for (const char* key : {"latest_handshake", "rx_bytes", "tx_bytes", "persistent_keepalive"})
            check(is_count(peer.at(key)));
    }
}

// The same dump with the interface's private key and every peer's preshared
// key replaced by marks: the first line of four fields is the interface,
// later lines of eight fields are peers.
std::string mark_dump_secrets(const std::string& text) {
    std::vector<std::string> lines = split_keep_empty(text, '\n');
    bool interface_seen = false;
    for (auto& line : lines) {
        std::string body = line;
        const bool cr = !body.empty() && body.back() == '\r';
        if (cr) body.pop_back();
        std::vector<std::string> fields = split_keep_empty(body, '\t');
        if (!interface_seen && fields.size() == 4) {
            interface_seen = true;
            fields[0] = std::string(PRIVATE_MARK);
        } else if (interface_seen && fields.size() == 8) {
            fields[1] = std::string(SHARED_MARK);
        } else {
            continue;
        }
        line = join(fields, '\t') + (cr ? "\r" : "");
    }
    return join(lines, '\n');
}

bool holds_mark(std::string_view text) {
    return text.find(PRIVATE_MARK) != std::string_view::npos ||
           text.find(SHARED_MARK) != std::string_view::npos;
}

std::string lower_key_of(const std::string& line) {
    std::string body = line.substr(0, line.find('#'));
    const auto eq = body.find('=');
    if (eq == std::string::npos) return {};
    std::string key;
    for (char c : body.substr(0, eq)) {
        if (c == ' ' || c == '\t' || c == '\r') continue;
        key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
    return key;
}

// The configuration with every key line's value replaced by a mark. Split
// takes keys unchecked, so the marked text is accepted exactly when the
// original is.
std::string mark_config_secrets(const std::string& text) {
    std::vector<std::string> lines = split_keep_empty(text, '\n');
    for (auto& line : lines) {
        const std::string key = lower_key_of(line);
        if (key == "privatekey") line = "PrivateKey = " + std::string(PRIVATE_MARK);
        if (key == "presharedkey") line = "PresharedKey = " + std::string(SHARED_MARK);
    }
    return join(lines, '\n');
}

void check_split(const std::string& text) {
    SplitConfig first;
    try {
        first = split_config(text);
    } catch (const TunnelError&) {
        return;
    }
    check(!first.mtu || (*first.mtu >= 576 && *first.mtu <= 65535));
    // Addresses and routes go to the host as command arguments, which end at
    // a NUL: one inside would install something other than what was checked.
    for (const auto& a : first.addresses) check(is_cidr(a) && a.find('\0') == std::string::npos);
    for (const auto& r : first.routes) check(is_cidr(r) && r.find('\0') == std::string::npos);
    // What is kept beside the interface reads back to itself, and so does
    // what `wg setconf` is given.
    const SplitConfig stored = split_config(first.stored);
    check(stored.stored == first.stored && stored.addresses == first.addresses &&
          stored.routes == first.routes && stored.mtu == first.mtu);
    const SplitConfig tool = split_config(first.setconf);
    check(tool.setconf == first.setconf && tool.routes == first.routes && tool.addresses.empty() &&
          !tool.mtu);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("-mark\x01") != std::string::npos) return 0;

    const Json dump = parse_dump(text);
    check_dump_shape(dump);
    const Json marked = parse_dump(mark_dump_secrets(text));
    check_dump_shape(marked);
    check(marked.is_null() == dump.is_null());
    check(!holds_mark(marked.dump(-1, ' ', false, Json::error_handler_t::replace)));

    check_split(text);
    const std::string config = mark_config_secrets(text);
    try {
        const SplitConfig split = split_config(config);
        check(!holds_mark(split.stored));
        for (const auto& a : split.addresses) check(!holds_mark(a));
        for (const auto& r : split.routes) check(!holds_mark(r));
    } catch (const TunnelError& error) {
        check(!holds_mark(error.what()));
    }
    return 0;
}
