/*
 * Gathers the service's state and log tails into named text members, removes known secrets from
 * them, and packs them into a zip file for support. `build_bundle` drives it: `collect` shapes the
 * inputs and redacts the texts, a manifest is added, `zip_members` compresses the lot in memory,
 * and the bytes are written once they pass the size limit. A log that can't be read is left out,
 * while a failure to pack or write becomes a BundleError with a sentence for the user. The libzip
 * function table is loaded once and shared by later bundles.
 */
#include "support/bundle.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif
#include <zip.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>
#include <system_error>

#include "utils/atomic_io.h"
#include "utils/digest.h"
#include "utils/dynamic_library.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::support {
namespace fs = std::filesystem;
namespace {

log_router::Logger bundle_logger() {
    return log_router::get_logger("misc", "support");
}

constexpr const char* NOTHING_COLLECTED_REASON =
    "Quillmarsh couldn't gather anything to send to support.";
constexpr const char* TOO_LARGE_REASON =
    "Those logs were too large to send. Support can collect them another way.";
constexpr const char* WRITE_FAILED_REASON =
    "Quillmarsh couldn't save the logs it was about to send.";

// Two-space indent, keys sorted, UTF-8 as is; bytes that are not UTF-8 are
// replaced rather than fatal.
std::string member_text(const Json& value) {
    // nlohmann::json holds object members in key order, so copying into it does the sorting.
    const nlohmann::json sorted = value;
    return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool non_empty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

// The `contains` test matters because operator[] on a const map must not be given a missing key. A
// key whose value is null and a missing key give the same answer.
Json member_or_null(const Json& map, const char* key) {
    if (map.is_object() && map.contains(key)) return map[key];
    return nullptr;
}

#ifdef _WIN32
Json versions_member() {
    Json out = Json::object();
    out["agent_version"] = constants::AGENT_VERSION;
    out["runtime_version"] = "mingw-w64 " __MINGW64_VERSION_STR;
    out["platform"] = "windows";
    // The kernel's own numbers: GetVersionEx answers what the program's
    // manifest claims to support, not what is running.
    out["os_release"] = nullptr;
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    // ntdll is already mapped into the process, so the handle takes no reference and needs no
    // FreeLibrary.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto get_version = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        OSVERSIONINFOW info{};
        // The call reads this size to tell which version of the structure it was given, so it must
        // be set first. A zero result is success.
        info.dwOSVersionInfoSize = sizeof(info);
        if (get_version != nullptr && get_version(&info) == 0)
            out["os_release"] = fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion,
                                            info.dwBuildNumber);
    }
    // The native variant reports the host's processor to a 32-bit process running under WOW64,
    // where GetSystemInfo would say x86.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            out["machine"] = "AMD64";
            break;
        case PROCESSOR_ARCHITECTURE_ARM64:
            out["machine"] = "ARM64";
            break;
        case PROCESSOR_ARCHITECTURE_INTEL:
            out["machine"] = "x86";
            break;
        default:
            out["machine"] = nullptr;
    }
    return out;
}
#else
Json versions_member() {
    Json out = Json::object();
    out["agent_version"] = constants::AGENT_VERSION;
    out["runtime_version"] = std::string("glibc ") + gnu_get_libc_version();
    out["platform"] = "linux";
    struct utsname names {};
    if (::uname(&names) == 0) {
        out["os_release"] = text::to_utf8(names.release);
        out["machine"] = text::to_utf8(names.machine);
    } else {
        out["os_release"] = nullptr;
        out["machine"] = nullptr;
    }
    return out;
}
#endif

Json config_member(const Json& config) {
    Json out = Json::object();
    if (config.is_object()) {
        // An allowlist: a setting added to the configuration stays out of the bundle until its key
        // is listed.
        for (auto key : SUPPORT_CONFIG_KEYS) {
            const std::string name(key);
            if (!config.contains(name)) continue;
            const Json& value = config[name];
            out[name] = name == "broker_url" && value.is_string()
                            ? Json(url_without_userinfo(value.get<std::string>()))
                            : value;
        }
    }
    // Records whether a non-empty pin is set, not its value.
    out["pinned_broker_spki_configured"] =
        non_empty_text(member_or_null(config, "pinned_broker_spki"));
    if (out.contains("start_on_login")) {
        // The logon item is per user; a root service cannot see it.
        out["start_on_login_in_force"] = nullptr;
        out["start_on_login_in_force_reason"] =
            "Starting at sign-in is set up for each person on this device, so the service can't "
            "see whether it's on for you.";
    }
    return out;
}

Json text_list(const Json& value) {
    Json out = Json::array();
    if (!value.is_array()) return out;
    for (const auto& item : value) out.push_back(item.is_string() ? item : Json(item.dump()));
    return out;
}

Json posture_member(const Json& posture, const Json& preview) {
    Json out = Json::object();
    out["verdict"] = member_or_null(posture, "verdict");
    Json signals = Json::object();
    if (posture.is_object()) {
        for (auto key : SUPPORT_POSTURE_KEYS) {
            const std::string name(key);
            if (posture.contains(name)) signals[name] = posture[name];
        }
    }
    out["signals"] = signals;
    if (preview.is_object()) {
        out["preview"] = Json{{"blocking", text_list(member_or_null(preview, "blocking"))},
                              {"advisory", text_list(member_or_null(preview, "advisory"))},
                              {"unknown", text_list(member_or_null(preview, "unknown"))},
                              {"likely_blocked", member_or_null(preview, "likely_blocked") == true},
                              {"policy_known", member_or_null(preview, "policy_known") == true}};
    } else {
        out["preview"] = nullptr;
    }
    return out;
}

// Only the four facts per tunnel: a peer's public key and byte counters are
// never projected.
Json tunnel_facts(const Json& state) {
    return Json{{"up", member_or_null(state, "up") == true},
                {"interface", member_or_null(state, "interface")},
                {"verified", member_or_null(state, "verified")},
                {"liveness", member_or_null(state, "liveness")}};
}

Json tunnel_member(const Json& tunnel) {
    Json out = tunnel_facts(tunnel);
    // Separates a tunnel known to be down from one nobody asked about, since `up` is false in both
    // cases.
    out["looked"] = tunnel.is_object();
    Json sites = Json::object();
    const Json given = member_or_null(tunnel, "sites");
    if (given.is_object()) {
        for (auto it = given.begin(); it != given.end(); ++it)
            sites[text::to_utf8(it.key())] = tunnel_facts(it.value());
    }
    out["sites"] = sites;
    return out;
}

std::string ui_member(const Json& lines, int tail_lines) {
    std::vector<std::string> kept;
    if (lines.is_array())
        for (const auto& line : lines)
            if (line.is_string()) kept.push_back(text::to_utf8(line.get<std::string>()));
    // The count is held between 1 and the maximum, so 0 or a negative request yields one line.
    // With 5 lines kept and a limit of 3, `first` is 2 and the lines at indexes 2 to 4 are joined.
    const std::size_t limit =
        static_cast<std::size_t>(std::max(1, std::min(tail_lines, constants::MAX_UI_LOG_LINES)));
    const std::size_t first = kept.size() > limit ? kept.size() - limit : 0;
    std::string out;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (i > first) out += '\n';
        out += kept[i];
    }
    return out;
}

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// libzip (with zlib, bzip2, lzma and zstd) is opened on the first bundle
// rather than linked: a bundle is made when someone asks for support, and the
// idle service would otherwise carry those libraries' pages all the time.
struct ZipApi {
    decltype(&zip_close) close;
    decltype(&zip_discard) discard;
    decltype(&zip_error_init) error_init;
    decltype(&zip_error_strerror) error_strerror;
    decltype(&zip_file_add) file_add;
    decltype(&zip_open_from_source) open_from_source;
    decltype(&zip_set_file_compression) set_file_compression;
    decltype(&zip_source_buffer) source_buffer;
    decltype(&zip_source_buffer_create) source_buffer_create;
    decltype(&zip_source_close) source_close;
    decltype(&zip_source_free) source_free;
    decltype(&zip_source_keep) source_keep;
    decltype(&zip_source_open) source_open;
    decltype(&zip_source_read) source_read;
    decltype(&zip_source_stat) source_stat;
    decltype(&zip_stat_init) stat_init;
    decltype(&zip_strerror) strerror;
};

// Throws when libzip cannot be loaded; the bundle is then refused as unwritable.
const ZipApi& libzip() {
    struct Loaded {
        ZipApi api{};
        std::string error;
    };
    // A static local is initialised once, even when several threads arrive together. A load error
    // is stored instead of thrown from the initialiser, so it is kept too: later calls throw it
    // again without another attempt.
    static const Loaded once = [] {
        Loaded out;
        dynamic_library::Library lib(ZIP_LIBRARY);
        auto& api = out.api;
        // `&&` stops at the first symbol that can't be resolved. A function added to ZipApi needs
        // its line here as well, or its pointer stays null.
        const bool complete = lib.resolve("zip_close", api.close) &&
                              lib.resolve("zip_discard", api.discard) &&
                              lib.resolve("zip_error_init", api.error_init) &&
                              lib.resolve("zip_error_strerror", api.error_strerror) &&
                              lib.resolve("zip_file_add", api.file_add) &&
                              lib.resolve("zip_open_from_source", api.open_from_source) &&
                              lib.resolve("zip_set_file_compression", api.set_file_compression) &&
                              lib.resolve("zip_source_buffer", api.source_buffer) &&
                              lib.resolve("zip_source_buffer_create", api.source_buffer_create) &&
                              lib.resolve("zip_source_close", api.source_close) &&
                              lib.resolve("zip_source_free", api.source_free) &&
                              lib.resolve("zip_source_keep", api.source_keep) &&
                              lib.resolve("zip_source_open", api.source_open) &&
                              lib.resolve("zip_source_read", api.source_read) &&
                              lib.resolve("zip_source_stat", api.source_stat) &&
                              lib.resolve("zip_stat_init", api.stat_init) &&
                              lib.resolve("zip_strerror", api.strerror);
        if (!complete) out.error = lib.error();
        return out;
    }();
    if (!once.error.empty()) throw std::runtime_error(once.error);
    return once.api;
}

struct ZipCloser {
    // Discarding drops the archive without writing it, which suits an exception part-way through.
    // After a successful close the pointer is released, so this doesn't run.
    void operator()(zip_t* archive) const { libzip().discard(archive); }
};
struct SourceFree {
    void operator()(zip_source_t* source) const { libzip().source_free(source); }
};

}  // namespace

std::string url_without_userinfo(const std::string& url) {
    // Without a scheme the authority is taken to start at 0. Limiting the search to the text
    // before the first slash, question mark or hash keeps an @ in the path or query from being cut
    // at.
    const auto scheme = url.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    const std::string authority =
        url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last @ ends the userinfo, so a user name that itself contains one goes entirely:
    // a@b:pw@host:8443/x becomes host:8443/x.
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return url;
    return url.substr(0, start) + authority.substr(at + 1) +
           (end == std::string::npos ? std::string() : url.substr(end));
}

std::string redact(std::string text, const std::vector<std::string>& values) {
    std::vector<const std::string*> order;
    for (const auto& value : values)
        if (value.size() >= MIN_SECRET_CHARS) order.push_back(&value);
    // Longest first: if one value is the start of another, replacing the short one first would
    // break up the long one and leave its remainder readable.
    std::stable_sort(order.begin(), order.end(), [](const std::string* a, const std::string* b) {
        return a->size() > b->size();
    });
    const std::string replacement = REDACTED;
    for (const std::string* value : order) {
        std::size_t at = 0;
        while ((at = text.find(*value, at)) != std::string::npos) {
            text.replace(at, value->size(), replacement);
            // Moving past the inserted text keeps it from being searched again, so the loop ends
            // even if the replacement contains the value.
            at += replacement.size();
        }
    }
    return text;
}

Json redaction_declaration(const std::vector<std::string>& secrets) {
    // True when at least one value is long enough for `redact` to look for, not when one was
    // found. The threshold must stay the same as in `redact`.
    const bool substituted = std::any_of(secrets.begin(), secrets.end(), [](const std::string& s) {
        return s.size() >= MIN_SECRET_CHARS;
    });
    return Json{{"applied", true},
                {"method", REDACTION_METHOD},
                {"known_secret_substitution", substituted}};
}

namespace {

// A regular file read at offsets, through a handle no child process inherits.
#ifdef _WIN32
class OffsetReader {
  public:
    // False when there is no such file; raises for any other failure.
    bool open(const fs::path& path) {
        // The sharing flags let other handles go on writing, renaming or deleting the log while it
        // is open here.
        handle_ = ::CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
            raise(error, "open");
        }
        if (::GetFileType(handle_) != FILE_TYPE_DISK)
            throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
        return true;
    }
    ~OffsetReader() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    std::int64_t size() const {
        LARGE_INTEGER size{};
        if (!::GetFileSizeEx(handle_, &size)) raise(::GetLastError(), "stat");
        return size.QuadPart;
    }
    // Bytes read (0 at the end).
    std::size_t read_at(char* into, std::size_t count, std::int64_t offset) const {
        // The handle isn't opened for overlapped use, so ReadFile still waits; the structure just
        // carries the offset. It is split in two halves: 0x100000005 gives Offset 5 and OffsetHigh
        // 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        if (!::ReadFile(handle_, into, static_cast<DWORD>(count), &got, &at)) {
            const DWORD error = ::GetLastError();
            // Reading at or past the end with an offset fails with this code rather than giving
            // zero bytes, so it is turned into the 0 that callers expect.
            if (error == ERROR_HANDLE_EOF) return 0;
            raise(error, "read");
        }
        return got;
    }

  private:
    [[noreturn]] static void raise(DWORD error, const char* what) {
        throw std::system_error(static_cast<int>(error), std::system_category(), what);
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
#else
class OffsetReader {
  public:
    // False when there is no such file; raises for any other failure.
    bool open(const fs::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            if (errno == ENOENT) return false;
            throw std::system_error(errno, std::generic_category(), "open");
        }
        // Asks the open descriptor, not the path, so the type and size belong to the file being
        // read even if the path is replaced. When this or the type check throws, the destructor
        // closes the descriptor.
        if (::fstat(fd_, &info_) != 0)
            throw std::system_error(errno, std::generic_category(), "stat");
        if (!S_ISREG(info_.st_mode))
            throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
        return true;
    }
    ~OffsetReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    std::int64_t size() const { return info_.st_size; }
    // Bytes read (0 at the end).
    std::size_t read_at(char* into, std::size_t count, std::int64_t offset) const {
        for (;;) {
            const ssize_t n = ::pread(fd_, into, count, static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            // A signal that interrupts the read before any data arrives isn't a failure, and the
            // same read is tried again.
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
        }
    }

  private:
    int fd_ = -1;
    struct stat info_ {};
};
#endif

}  // namespace

// Gives nullopt for a missing file and an empty text for an empty one. The file is read in blocks
// from its end until enough line feeds are counted, then the joined text is cut to the exact line.
// A request below 1 counts as 1.
std::optional<std::string> read_tail(const fs::path& path, int lines) {
    OffsetReader file;
    if (!file.open(path)) return std::nullopt;

    const std::size_t wanted = static_cast<std::size_t>(std::max(1, lines));
    constexpr std::int64_t CHUNK = 64 * 1024;
    // Chunks from the end backwards, joined once at the end: prepending to
    // one string would copy the tail again for every chunk.
    std::vector<std::string> chunks;
    std::size_t breaks = 0;
    bool ends_with_break = false;
    std::int64_t start = file.size();
    while (start > 0) {
        // A file of 150000 bytes is read from 84464, then 18928, then 0, the last block being the
        // short one.
        const std::int64_t from = std::max<std::int64_t>(0, start - CHUNK);
        std::string chunk(static_cast<std::size_t>(start - from), '\0');
        std::size_t got = 0;
        while (got < chunk.size()) {
            const std::size_t n = file.read_at(chunk.data() + got, chunk.size() - got,
                                               from + static_cast<std::int64_t>(got));
            // The file got shorter after its size was taken; the block keeps what was read instead
            // of waiting for bytes that won't come.
            if (n == 0) break;
            got += n;
        }
        chunk.resize(got);
        // The first block read is the one at the end of the file, so this is decided once. When it
        // is true, that line feed is also counted in `breaks`, so the subtraction below can't go
        // under zero.
        if (chunks.empty()) ends_with_break = !chunk.empty() && chunk.back() == '\n';
        breaks += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
        chunks.push_back(std::move(chunk));
        start = from;
        // A final line without its line feed still counts as a line; the line
        // feed that ends the file does not start another one.
        if (breaks - (ends_with_break ? 1 : 0) >= wanted) break;
    }
    std::string tail;
    std::size_t total = 0;
    for (const auto& chunk : chunks) total += chunk.size();
    tail.reserve(total);
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) tail += *it;
    // Keep the last `wanted` lines.
    std::size_t end = tail.size();
    // With a, b and c each ended by a line feed and 2 wanted, `end` drops from 6 to 5, the scan
    // meets line feeds at i = 4 and i = 2, and the cut at 2 leaves b and c. Finding fewer than
    // wanted leaves `cut` at 0 and the text whole.
    if (end > 0 && tail[end - 1] == '\n') --end;
    std::size_t count = 0;
    std::size_t cut = 0;
    for (std::size_t i = end; i > 0; --i) {
        if (tail[i - 1] == '\n' && ++count == wanted) {
            cut = i;
            break;
        }
    }
    tail.erase(0, cut);
    // Repaired after the blocks are joined, since a character of several bytes may lie across two
    // blocks.
    text::make_utf8(tail);
    return tail;
}

std::optional<std::string> log_tail(const fs::path& path, int lines) {
    try {
        return read_tail(path, lines);
    } catch (const std::exception& error) {
        // One unreadable log costs the bundle that log alone; to the caller it looks the same as a
        // missing file.
        bundle_logger()->debug("could not read {}: {}", path.string(), error.what());
        return std::nullopt;
    }
}

std::string reference_for(std::string_view payload) {
    // The first 8 hex digits of the digest in capitals, so one starting 3fa9c01b gives
    // QM-3FA9C01B. The same bytes give the same reference, and at 32 bits it is a label, not proof
    // of content.
    return "QM-" + text::upper(digest::sha256_hex(payload).substr(0, 8));
}

std::map<std::string, std::string> collect(const BundleInputs& inputs) {
    std::map<std::string, std::string> members;
    members["versions.json"] = member_text(versions_member());
    members["config.json"] = member_text(config_member(inputs.config));
    members["posture.json"] = member_text(posture_member(inputs.posture, inputs.preview));
    members["tunnel.json"] = member_text(tunnel_member(inputs.tunnel));
    if (!inputs.diagnostics.is_null())
        members["diagnostics.json"] = member_text(inputs.diagnostics);

    for (auto subsystem : constants::SERVICE_SUBSYSTEMS) {
        const std::string name(subsystem);
        const auto tail = log_tail(inputs.log_dir / (name + ".log"), inputs.tail_lines);
        if (tail && !tail->empty()) members["logs/" + name + ".log"] = std::move(*tail);
    }
    const std::string ui = ui_member(inputs.ui_lines, inputs.tail_lines);
    if (!ui.empty()) members["logs/ui.log"] = ui;

    // Redaction runs last, over the finished texts, so a member added to the map must be put in
    // before this loop.
    for (auto& [name, text] : members) text = redact(std::move(text), inputs.secrets);
    return members;
}

std::string zip_members(const std::vector<std::pair<std::string, std::string>>& members) {
    const ZipApi& zip = libzip();
    zip_error_t error;
    zip.error_init(&error);
    // `buffer` is declared before `archive`, so on an exception the archive is dropped first and
    // its source after it.
    std::unique_ptr<zip_source_t, SourceFree> buffer(
        zip.source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) throw std::runtime_error(std::string("zip buffer: ") + zip.error_strerror(&error));
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip.open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
    if (!archive) throw std::runtime_error(std::string("zip open: ") + zip.error_strerror(&error));
    // The archive releases its source when closed; the bytes are read after.
    zip.source_keep(buffer.get());

    for (const auto& [name, text] : members) {
        // The final 0 tells libzip not to free the text. It isn't copied either, and is read
        // during the close, so `members` must stay unchanged until then.
        zip_source_t* data = zip.source_buffer(archive.get(), text.data(), text.size(), 0);
        if (!data) throw std::runtime_error("zip member source: " + name);
        const zip_int64_t index =
            zip.file_add(archive.get(), name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // The archive takes over the source when the add succeeds; after a failure it is still
            // ours to free.
            zip.source_free(data);
            throw std::runtime_error("zip add " + name + ": " + zip.strerror(archive.get()));
        }
        if (zip.set_file_compression(archive.get(), static_cast<zip_uint64_t>(index),
                                     ZIP_CM_DEFLATE, 6) != 0)
            throw std::runtime_error("zip deflate " + name + ": " + zip.strerror(archive.get()));
    }
    // Compression and writing happen here. A failed close leaves the archive allocated, so
    // ownership is given up after success alone and otherwise falls to ZipCloser.
    if (zip.close(archive.get()) != 0)
        throw std::runtime_error(std::string("zip close: ") + zip.strerror(archive.get()));
    (void)archive.release();

    zip_stat_t stat;
    zip.stat_init(&stat);
    if (zip.source_stat(buffer.get(), &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        throw std::runtime_error("zip size unknown");
    std::string bytes(static_cast<std::size_t>(stat.size), '\0');
    if (zip.source_open(buffer.get()) != 0) throw std::runtime_error("zip reopen");
    const zip_int64_t read = zip.source_read(buffer.get(), bytes.data(), bytes.size());
    zip.source_close(buffer.get());
    // A short read is an error too, as the rest of `bytes` would be zeros at the end of the
    // archive.
    if (read < 0 || static_cast<std::size_t>(read) != bytes.size())
        throw std::runtime_error("zip read back");
    return bytes;
}

Json build_bundle(const fs::path& dest, const BundleInputs& inputs, std::size_t max_bytes) {
    auto members = collect(inputs);
    if (members.empty())
        throw BundleError("collected nothing for a support bundle", NOTHING_COLLECTED_REASON);

    const double generated_at = epoch_now();
    const Json declaration = redaction_declaration(inputs.secrets);
    Json names = Json::array();
    for (const auto& [name, text] : members) names.push_back(name);
    Json manifest = Json::object();
    manifest["generated_at"] = generated_at;
    manifest["agent_version"] = constants::AGENT_VERSION;
    manifest["members"] = names;
    manifest["scrubbing"] = REDACTION_METHOD;
    manifest["redaction"] = declaration;

    std::vector<std::pair<std::string, std::string>> ordered;
    // Moves the texts out; the names stay in the map. The manifest goes in last and doesn't list
    // itself, while the returned `members` does include it.
    for (auto& [name, text] : members) ordered.emplace_back(name, std::move(text));
    ordered.emplace_back(MANIFEST_MEMBER, member_text(manifest));
    std::string bytes;
    try {
        bytes = zip_members(ordered);
    } catch (const std::exception& error) {
        throw BundleError(std::string("could not write the support bundle: ") + error.what(),
                          WRITE_FAILED_REASON);
    }
    // Compares the compressed size, before anything is written to `dest`. It stands outside the
    // try blocks so that its own reason isn't replaced by the write failure's.
    if (bytes.size() > max_bytes)
        throw BundleError(fmt::format("support bundle is {} bytes", bytes.size()),
                          TOO_LARGE_REASON);
    try {
        atomic_io::atomic_write(dest, bytes, BUNDLE_MODE);
    } catch (const std::exception& error) {
        throw BundleError(std::string("could not write the support bundle: ") + error.what(),
                          WRITE_FAILED_REASON);
    }
    Json all = names;
    all.push_back(MANIFEST_MEMBER);
    Json out = Json::object();
    out["path"] = dest.string();
    out["reference"] = reference_for(bytes);
    out["size_bytes"] = bytes.size();
    out["members"] = all;
    out["generated_at"] = generated_at;
    out["redaction"] = declaration;
    return out;
}

}  // namespace quillmarsh::support
