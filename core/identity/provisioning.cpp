/*
 * Reads the managed enrolment file under strict checks and keeps a record of how each attempt
 * ended. read returns a complete request, nothing, or throws with a reason fit for the user; it
 * neither deletes the file nor writes the record, so the caller follows it with note and consume.
 * due turns the recorded attempts into a back-off, and describe condenses file and record for
 * display.
 */
#include "provisioning.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "utils/atomic_io.h"

namespace fs = std::filesystem;

namespace quillmarsh::provisioning {
namespace {

constexpr const char* UNSAFE_FILE_REASON =
    "The enrolment file left by your device management isn't protected (it must belong to the "
    "system and be readable by it alone), so Quillmarsh didn't use it.";
constexpr const char* BAD_FILE_REASON =
    "The enrolment file left by your device management can't be read. Ask your IT team to "
    "push it again.";

// Absent, null and empty all count as not given, so read can tell an unfilled file from a wrong
// one. Any other type is refused rather than converted.
std::optional<std::string> text_member(const Json& doc, const char* key) {
    if (!doc.contains(key) || doc[key].is_null()) return std::nullopt;
    if (!doc[key].is_string())
        throw ProvisioningRefused(std::string(key) + " is not text", BAD_FILE_REASON);
    std::string value = doc[key].get<std::string>();
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

bool present(const fs::path& state_dir) {
    std::error_code ec;
    // Looks at the link itself, so even a link to nowhere counts as present and is left for read
    // to refuse.
    return fs::exists(fs::symlink_status(state_dir / FILE_NAME, ec));
}

#ifdef _WIN32
namespace {
// The state folder admits only SYSTEM and Administrators (its access list is
// set by the platform layer), so whoever could plant or swap this file could
// already change the service itself; what is left to refuse is a link.
std::optional<std::string> read_protected(const fs::path& path) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    if (!fs::exists(st)) return std::nullopt;
    if (!fs::is_regular_file(st))
        throw ProvisioningRefused(path.string() + " is not a regular file", UNSAFE_FILE_REASON);
    // Size is checked before the content is loaded, so a huge file never reaches memory.
    const auto size = fs::file_size(path, ec);
    if (ec || size > 64 * 1024)
        throw ProvisioningRefused(path.string() + " is too large", BAD_FILE_REASON);
    auto text = atomic_io::read_file(path);
    if (!text) throw ProvisioningRefused("cannot open " + path.string(), BAD_FILE_REASON);
    return text;
}
}  // namespace
#else
namespace {
// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check afterwards
// refuses it.
std::optional<std::string> read_protected(const fs::path& path) {
    // Opened without following links, then judged by what was opened, so the
    // file cannot be swapped between the check and the read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // No file is an ordinary outcome, not a refusal. ELOOP is what O_NOFOLLOW gives for a link,
    // hence the protection message instead of the unreadable one.
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw ProvisioningRefused("cannot open " + path.string() + ": " + std::strerror(errno),
                                  errno == ELOOP ? UNSAFE_FILE_REASON : BAD_FILE_REASON);
    }
    struct stat st {};
    std::string text;
    const bool stat_ok = ::fstat(fd, &st) == 0;
    // Reads only what could be accepted. The refusals wait until the descriptor is closed, so
    // their throws do not leave it open, and the text is not used until all of them have passed.
    if (stat_ok && S_ISREG(st.st_mode) && st.st_size <= 64 * 1024) {
        text.resize(static_cast<std::size_t>(st.st_size));
        ssize_t n = ::read(fd, text.data(), text.size());
        // A failed read leaves empty text, which the JSON parser then rejects.
        text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    ::close(fd);
    if (!stat_ok || !S_ISREG(st.st_mode))
        throw ProvisioningRefused(path.string() + " is not a regular file", UNSAFE_FILE_REASON);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw ProvisioningRefused(path.string() + " is owned by uid " + std::to_string(st.st_uid),
                                  UNSAFE_FILE_REASON);
    // The mask covers all group and other bits: modes 0600 and 0400 pass, 0640 is refused.
    if ((st.st_mode & 077) != 0)
        throw ProvisioningRefused(path.string() + " is readable or writable by others",
                                  UNSAFE_FILE_REASON);
    if (st.st_size > 64 * 1024)
        throw ProvisioningRefused(path.string() + " is too large", BAD_FILE_REASON);
    return text;
}
}  // namespace
#endif

std::optional<EnrollmentFile> read(const fs::path& state_dir) {
    const fs::path path = state_dir / FILE_NAME;
    const std::optional<std::string> read_text = read_protected(path);
    if (!read_text) return std::nullopt;
    const std::string& text = *read_text;

    Json doc;
    try {
        doc = Json::parse(text);
    } catch (const std::exception&) {
        throw ProvisioningRefused(path.string() + " is not JSON", BAD_FILE_REASON);
    }
    if (!doc.is_object())
        throw ProvisioningRefused(path.string() + " is not a map", BAD_FILE_REASON);
    EnrollmentFile file;
    auto key = text_member(doc, "provisioning_key");
    file.user_principal = text_member(doc, "user_principal");
    file.enrollment_code = text_member(doc, "enrollment_code");
    // The order of these tests matters: a map with none of the three reads as no request at all,
    // and only a partly filled one is refused.
    if (!key && !file.user_principal && !file.enrollment_code) return std::nullopt;
    if (!key)
        throw ProvisioningRefused(path.string() + " has no provisioning_key", BAD_FILE_REASON);
    // Equal flags mean both or neither is set, and both cases are refused.
    if (file.user_principal.has_value() == file.enrollment_code.has_value())
        throw ProvisioningRefused(
            path.string() + " needs exactly one of user_principal, enrollment_code",
            BAD_FILE_REASON);
    file.provisioning_key = *key;
    return file;
}

// A file that is already gone is no error, and a failed removal is not reported; the file is then
// still there for the next present or read.
void consume(const fs::path& state_dir) noexcept {
    std::error_code ec;
    fs::remove(state_dir / FILE_NAME, ec);
}

// Null stands for no usable record, whether missing, of another format or without a state. due
// then allows an attempt at once, and note counts from 0.
Json load_record(const fs::path& state_dir) {
    Json record = atomic_io::read_json_or_none(state_dir / RECORD_NAME);
    if (!record.is_object() || record.value("format", 0) != 1 || !record.contains("state") ||
        !record["state"].is_string())
        return nullptr;
    return record;
}

bool due(const Json& record, double now) {
    if (!record.is_object()) return true;
    const int attempts = record.value("attempts", 0);
    const Json last = record.value("last_attempt_at", Json());
    // Without a count or a time there is nothing to wait from, so the attempt is due.
    if (attempts <= 0 || !last.is_number()) return true;
    // Attempt 1 waits 60 seconds, 2 waits 120 and 6 waits 1920; 7 would give 3840 and is cut to
    // 3600. The power is a double, so a very large count still ends at the cap.
    const double wait =
        std::min(MAX_RETRY_SECONDS, FIRST_RETRY_SECONDS * std::pow(2.0, attempts - 1));
    return now >= last.get<double>() + wait;
}

Json note(const fs::path& state_dir, const std::string& state,
          const std::optional<std::string>& reason, const std::optional<std::string>& device_id,
          std::optional<int> attempts, double now) {
    const Json previous = load_record(state_dir);
    // The + 1 applies only to the inner choice: a given count is stored as it is, otherwise the
    // old count, or 0 without a record, goes up by one.
    int count =
        attempts ? *attempts : (previous.is_object() ? previous.value("attempts", 0) : 0) + 1;
    Json record = Json::object();
    record["format"] = 1;
    record["state"] = state;
    record["reason"] = reason ? Json(*reason) : Json(nullptr);
    record["attempts"] = count;
    record["last_attempt_at"] = now;
    record["device_uuid"] = device_id ? Json(*device_id) : Json(nullptr);
    // The record is replaced as a whole, so a reason or device id not passed this time becomes
    // null instead of carrying over.
    atomic_io::atomic_write(state_dir / RECORD_NAME, record.dump(2), 0600);
    return Json{{"state", state}, {"reason", record["reason"]}, {"attempts", count}};
}

Json describe(const fs::path& state_dir, std::optional<bool> file_present) {
    const bool file = file_present ? *file_present : present(state_dir);
    const Json record = load_record(state_dir);
    // Only without a record does the file decide the state; once one exists, its state is shown
    // whether or not the file is still there.
    if (!record.is_object())
        return Json{{"state", file ? PENDING : NONE}, {"reason", nullptr}, {"attempts", 0}};
    return Json{{"state", record["state"]},
                {"reason", record.value("reason", Json())},
                {"attempts", record.value("attempts", 0)}};
}

}  // namespace quillmarsh::provisioning
