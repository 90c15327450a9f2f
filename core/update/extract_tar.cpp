// The extract-tar action.
//
// The artifact's signature says who built the archive, not what is in it, so
// every member name and link target is checked before the first byte is
// written, and checked again while extracting, when links created by earlier
// members exist and are followed. Compressed input is decompressed once into
// an anonymous spool file beside the destination; the two passes then read
// that spool from memory instead of decompressing twice.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "update/steps.h"
#include "utils/dynamic_library.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::steps {
namespace {

constexpr std::size_t READ_BLOCK = 1 << 20;
constexpr int MAX_LINK_HOPS = 40;

// libarchive, and with it the compression libraries, libxml2 and ICU, is
// opened on the first unpack rather than linked: the service unpacks an update
// a few times a year and would otherwise carry their pages all the time.
struct ArchiveApi {
    decltype(&archive_entry_filetype) entry_filetype;
    decltype(&archive_entry_hardlink) entry_hardlink;
    decltype(&archive_entry_mtime) entry_mtime;
    decltype(&archive_entry_mtime_nsec) entry_mtime_nsec;
    decltype(&archive_entry_pathname) entry_pathname;
    decltype(&archive_entry_pathname_utf8) entry_pathname_utf8;
    decltype(&archive_entry_perm) entry_perm;
    decltype(&archive_entry_size) entry_size;
    decltype(&archive_entry_size_is_set) entry_size_is_set;
    decltype(&archive_entry_symlink) entry_symlink;
    decltype(&archive_error_string) error_string;
    decltype(&archive_filter_code) filter_code;
    decltype(&archive_read_data_block) read_data_block;
    decltype(&archive_read_free) read_free;
    decltype(&archive_read_new) read_new;
    decltype(&archive_read_next_header) read_next_header;
    decltype(&archive_read_open_fd) read_open_fd;
    decltype(&archive_read_open_memory) read_open_memory;
    decltype(&archive_read_support_filter_bzip2) read_support_filter_bzip2;
    decltype(&archive_read_support_filter_gzip) read_support_filter_gzip;
    decltype(&archive_read_support_filter_xz) read_support_filter_xz;
    decltype(&archive_read_support_format_raw) read_support_format_raw;
    decltype(&archive_read_support_format_tar) read_support_format_tar;
};

struct LoadedArchiveApi {
    ArchiveApi api{};
    std::string error;  // empty when every function was found
};

const LoadedArchiveApi& loaded_libarchive() {
    static const LoadedArchiveApi once = [] {
        LoadedArchiveApi out;
        dynamic_library::Library lib(ARCHIVE_LIBRARY);
        auto& api = out.api;
        const bool complete =
            lib.resolve("archive_entry_filetype", api.entry_filetype) &&
            lib.resolve("archive_entry_hardlink", api.entry_hardlink) &&
            lib.resolve("archive_entry_mtime", api.entry_mtime) &&
            lib.resolve("archive_entry_mtime_nsec", api.entry_mtime_nsec) &&
            lib.resolve("archive_entry_pathname", api.entry_pathname) &&
            lib.resolve("archive_entry_pathname_utf8", api.entry_pathname_utf8) &&
            lib.resolve("archive_entry_perm", api.entry_perm) &&
            lib.resolve("archive_entry_size", api.entry_size) &&
            lib.resolve("archive_entry_size_is_set", api.entry_size_is_set) &&
            lib.resolve("archive_entry_symlink", api.entry_symlink) &&
            lib.resolve("archive_error_string", api.error_string) &&
            lib.resolve("archive_filter_code", api.filter_code) &&
            lib.resolve("archive_read_data_block", api.read_data_block) &&
            lib.resolve("archive_read_free", api.read_free) &&
            lib.resolve("archive_read_new", api.read_new) &&
            lib.resolve("archive_read_next_header", api.read_next_header) &&
            lib.resolve("archive_read_open_fd", api.read_open_fd) &&
            lib.resolve("archive_read_open_memory", api.read_open_memory) &&
            lib.resolve("archive_read_support_filter_bzip2", api.read_support_filter_bzip2) &&
            lib.resolve("archive_read_support_filter_gzip", api.read_support_filter_gzip) &&
            lib.resolve("archive_read_support_filter_xz", api.read_support_filter_xz) &&
            lib.resolve("archive_read_support_format_raw", api.read_support_format_raw) &&
            lib.resolve("archive_read_support_format_tar", api.read_support_format_tar);
        if (!complete) out.error = lib.error();
        return out;
    }();
    return once;
}

// Only called once extract_tar has seen the library load.
const ArchiveApi& libarchive() {
    return loaded_libarchive().api;
}

struct ArchiveFree {
    void operator()(archive* a) const noexcept { libarchive().read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct Mapping {
    void* data = MAP_FAILED;
    std::size_t size = 0;
    ~Mapping() {
        if (data != MAP_FAILED) ::munmap(data, size);
    }
};

// A member refused while extracting: reported as an unreadable archive.
struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string archive_error(archive* a) {
    const char* text = libarchive().error_string(a);
    return text ? text : "unknown error";
}

[[noreturn]] void unreadable(const std::string& why) {
    throw Unreadable(why);
}

[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The target of the symbolic link at `path`, or nullopt when there is none.
using LinkLookup = std::function<std::optional<std::string>(const std::string& path)>;

std::optional<std::string> real_link(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The path with every symbolic link `lookup` knows resolved and "." and ".."
// applied as the kernel would; parts that are no link are taken as written.
// Nullopt for a link loop.
std::optional<std::string> resolve(const std::string& path, const LinkLookup& lookup) {
    std::deque<std::string> pending;
    auto push_front_parts = [&pending](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        while (start <= text.size()) {
            const std::size_t slash = text.find('/', start);
            const std::size_t end = slash == std::string::npos ? text.size() : slash;
            if (end > start) parts.push_back(text.substr(start, end - start));
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    push_front_parts(path);
    std::vector<std::string> stack;
    int hops = 0;
    auto joined = [&stack](const std::string* extra) {
        std::string out;
        for (const auto& part : stack) out += "/" + part;
        if (extra) out += "/" + *extra;
        return out.empty() ? std::string("/") : out;
    };
    while (!pending.empty()) {
        const std::string part = pending.front();
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        const std::string candidate = joined(&part);
        if (const auto target = lookup(candidate)) {
            if (++hops > MAX_LINK_HOPS) return std::nullopt;
            if (!target->empty() && (*target)[0] == '/') stack.clear();
            push_front_parts(*target);
            continue;
        }
        stack.push_back(part);
    }
    return joined(nullptr);
}

class Extractor {
  public:
    Extractor(const Json& step, fs::path dst, std::string root)
        : step_(step), dst_(std::move(dst)), root_(std::move(root)) {}

    // The destination joined with `name`, links followed, must be the
    // destination or lie inside it. Before extraction the links are the ones
    // earlier members of the archive would have made (the destination starts
    // empty); while extracting they are the ones on disk.
    void check(const std::string& name, bool during_extraction) const {
        check_from(root_, name, name, during_extraction);
    }

    // A symbolic link's target is judged twice: as if it were relative to the
    // destination root (stricter than its meaning where no link intervenes),
    // and from the folder the link really lands in, with earlier links
    // followed, which is what the kernel will do with it.
    void check_member(archive_entry* entry, bool during_extraction) {
        const std::string name = member_name(entry);
        check(name, during_extraction);
        if (const char* target = libarchive().entry_hardlink(entry))
            check(target, during_extraction);
        const bool is_symlink = libarchive().entry_filetype(entry) == AE_IFLNK;
        if (is_symlink) {
            const char* raw = libarchive().entry_symlink(entry);
            const std::string target = raw ? raw : "";
            check(target, during_extraction);
            check_from(link_folder(name, during_extraction), target, target, during_extraction);
        }
        if (during_extraction) return;
        // What this member leaves behind at its place, for the members after it.
        const std::string place =
            link_folder(name, false) + "/" + fs::path(name).filename().string();
        if (is_symlink) {
            const char* raw = libarchive().entry_symlink(entry);
            planned_links_[place] = raw ? raw : "";
        } else if (libarchive().entry_filetype(entry) != AE_IFDIR) {
            planned_links_.erase(place);
        }
    }

    static std::string member_name(archive_entry* entry) {
        const char* name = libarchive().entry_pathname(entry);
        if (!name) name = libarchive().entry_pathname_utf8(entry);
        if (!name) unreadable("an archive member has no readable name");
        return name;
    }

    void extract(archive* a, archive_entry* entry) {
        check_member(entry, true);
        const std::string name = member_name(entry);
        const std::string path = root_ + "/" + name;
        if (const char* target = libarchive().entry_hardlink(entry)) {
            make_parent(path);
            replace_non_directory(path);
            if (::link((root_ + "/" + target).c_str(), path.c_str()) != 0)
                raise_errno("link " + name);
            return;
        }
        switch (libarchive().entry_filetype(entry)) {
            case AE_IFREG:
                write_regular(a, entry, name, path);
                return;
            case AE_IFDIR:
                // Default permissions: an archive does not get to choose who
                // may write into our install tree.
                fs::create_directories(path);
                return;
            case AE_IFLNK: {
                const char* target = libarchive().entry_symlink(entry);
                make_parent(path);
                replace_non_directory(path);
                if (::symlink(target ? target : "", path.c_str()) != 0)
                    raise_errno("symlink " + name);
                return;
            }
            default:
                unreadable(fmt::format("archive member {} is a special file", text::repr(name)));
        }
    }

  private:
    std::optional<std::string> lookup(const std::string& path, bool during_extraction) const {
        if (!during_extraction) {
            const auto it = planned_links_.find(path);
            if (it != planned_links_.end()) return it->second;
        }
        return real_link(path);
    }

    bool inside(const std::string& resolved) const {
        return resolved == root_ || resolved.compare(0, root_.size() + 1, root_ + "/") == 0;
    }

    // The resolved folder a member named `name` is created in.
    std::string link_folder(const std::string& name, bool during_extraction) const {
        const std::string parent = fs::path(name).parent_path().string();
        const auto resolved = resolve(root_ + "/" + parent, [&](const std::string& path) {
            return lookup(path, during_extraction);
        });
        return resolved ? *resolved : root_ + "/" + parent;
    }

    void check_from(const std::string& folder, const std::string& relative,
                    const std::string& shown, bool during_extraction) const {
        std::string problem;
        if (!relative.empty() && relative[0] == '/') {
            problem = fmt::format("archive member {} is an absolute path", text::repr(shown));
        } else {
            const auto resolved = resolve(folder + "/" + relative, [&](const std::string& path) {
                return lookup(path, during_extraction);
            });
            if (!resolved || !inside(*resolved))
                problem =
                    fmt::format("archive member {} escapes {}", text::repr(shown), dst_.string());
        }
        if (problem.empty()) return;
        if (during_extraction) unreadable(problem);
        throw StepFailed(step_, problem);
    }

    static void make_parent(const std::string& path) {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) fs::create_directories(parent);
    }

    // A later member replaces an earlier file or link of the same name instead
    // of writing through it.
    static void replace_non_directory(const std::string& path) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    }

    // Set-id and sticky bits and group/other write go; the owner can always read
    // and write; group and other lose execute when the owner has none.
    static mode_t tame(mode_t mode) {
        mode &= 0777;
        mode &= ~static_cast<mode_t>(022);
        mode |= 0600;
        if (!(mode & 0100)) mode &= ~static_cast<mode_t>(011);
        return mode;
    }

    static void write_regular(archive* a, archive_entry* entry, const std::string& name,
                              const std::string& path) {
        make_parent(path);
        replace_non_directory(path);
        Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.fd < 0) raise_errno("create " + name);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        while (true) {
            const int rc = libarchive().read_data_block(a, &block, &size, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) unreadable(archive_error(a));
            const char* p = static_cast<const char*>(block);
            std::size_t left = size;
            off_t at = offset;
            while (left > 0) {
                const ssize_t n = ::pwrite(out.fd, p, left, at);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    raise_errno("write " + name);
                }
                p += n;
                at += n;
                left -= static_cast<std::size_t>(n);
            }
            end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
        }
        // A sparse file's tail hole is not a data block.
        if (libarchive().entry_size_is_set(entry) && libarchive().entry_size(entry) > end)
            if (::ftruncate(out.fd, libarchive().entry_size(entry)) != 0)
                raise_errno("size " + name);
        if (::fchmod(out.fd, tame(libarchive().entry_perm(entry))) != 0)
            raise_errno("chmod " + name);
        const timespec mtime = {libarchive().entry_mtime(entry),
                                libarchive().entry_mtime_nsec(entry)};
        const timespec times[2] = {mtime, mtime};
        ::futimens(out.fd, times);
    }

    const Json& step_;
    fs::path dst_;
    std::string root_;
    std::map<std::string, std::string> planned_links_;  // resolved place -> target
};

// Where the tar bytes are read from: the source file itself when it is not
// compressed, else a decompressed spool mapped in memory.
struct Source {
    Fd file;
    Fd spool;
    Mapping map;
};

int open_spool(const fs::path& beside) {
    const std::string dir = beside.parent_path().empty() ? "." : beside.parent_path().string();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string pattern = dir + "/.qm-extract-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        ::unlink(pattern.c_str());
        return fd;
    }
    // A directory we cannot write a spool into: keep it in memory.
    fd = ::memfd_create("qm-extract", MFD_CLOEXEC);
    if (fd < 0) raise_errno("cannot make a spool for the archive");
    return fd;
}

void write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno("write spool");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void open_source(Source& source, const fs::path& src, const fs::path& dst) {
    source.file.fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.file.fd < 0) unreadable(fmt::format("{}: {}", src.string(), std::strerror(errno)));

    Reader raw(libarchive().read_new());
    if (!raw) throw std::bad_alloc();
    libarchive().read_support_filter_gzip(raw.get());
    libarchive().read_support_filter_bzip2(raw.get());
    libarchive().read_support_filter_xz(raw.get());
    libarchive().read_support_format_raw(raw.get());
    archive_entry* entry = nullptr;
    if (libarchive().read_open_fd(raw.get(), source.file.fd, READ_BLOCK) != ARCHIVE_OK ||
        libarchive().read_next_header(raw.get(), &entry) < ARCHIVE_WARN)
        unreadable(archive_error(raw.get()));
    if (libarchive().filter_code(raw.get(), 0) == ARCHIVE_FILTER_NONE) return;

    source.spool.fd = open_spool(dst);
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::size_t total = 0;
    while (true) {
        const int rc = libarchive().read_data_block(raw.get(), &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) unreadable(archive_error(raw.get()));
        write_all(source.spool.fd, block, size);
        total += size;
    }
    source.map.size = total;
    if (total > 0) {
        source.map.data = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE, source.spool.fd, 0);
        if (source.map.data == MAP_FAILED) raise_errno("map spool");
        ::madvise(source.map.data, total, MADV_SEQUENTIAL);
    }
}

Reader open_tar(Source& source) {
    Reader reader(libarchive().read_new());
    if (!reader) throw std::bad_alloc();
    libarchive().read_support_format_tar(reader.get());
    int rc;
    if (source.spool.fd >= 0) {
        static const char empty = 0;
        rc = libarchive().read_open_memory(reader.get(),
                                           source.map.data == MAP_FAILED ? &empty : source.map.data,
                                           source.map.size);
    } else {
        if (::lseek(source.file.fd, 0, SEEK_SET) != 0) raise_errno("rewind archive");
        rc = libarchive().read_open_fd(reader.get(), source.file.fd, READ_BLOCK);
    }
    if (rc != ARCHIVE_OK) unreadable(archive_error(reader.get()));
    return reader;
}

}  // namespace

Json extract_tar(const fs::path& src, const fs::path& dst, const Json& step) {
    if (const std::string& missing = loaded_libarchive().error; !missing.empty())
        throw StepFailed(step, fmt::format("cannot unpack archives here: {}", missing), true);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dst, ec)))
        throw StepFailed(step, fmt::format("{} already exists", dst.string()));
    fs::create_directories(dst);
    const std::string root = fs::canonical(dst).string();
    Extractor extractor(step, dst, root);
    try {
        Source source;
        open_source(source, src, dst);

        // Every member first: nothing is written unless all of them pass.
        {
            Reader reader = open_tar(source);
            archive_entry* entry = nullptr;
            while (true) {
                const int rc = libarchive().read_next_header(reader.get(), &entry);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) unreadable(archive_error(reader.get()));
                extractor.check_member(entry, false);
            }
        }
        Reader reader = open_tar(source);
        archive_entry* entry = nullptr;
        while (true) {
            const int rc = libarchive().read_next_header(reader.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) unreadable(archive_error(reader.get()));
            extractor.extract(reader.get(), entry);
        }
    } catch (const Unreadable& error) {
        throw StepFailed(step, fmt::format("archive is unreadable: {}", error.what()));
    } catch (const std::system_error& error) {
        // Spooling, mapping or writing failed: the disk or the system, not
        // the archive.
        throw StepFailed(step, fmt::format("could not unpack the archive: {}", error.what()), true);
    }
    return {{"extracted", dst.string()}};
}

}  // namespace quillmarsh::update::steps
