// Tar archives written by the tests with libarchive's writer, so that members no
// honest tool would produce (climbing names, links out, devices) can be made.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quillmarsh::update::testing {

struct Member {
    enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
    Member(std::string name_, Kind kind_ = File, std::string data_ = {}, mode_t perm_ = 0644,
           std::string target_ = {}, long uid_ = 0, long gid_ = 0)
        : name(std::move(name_)),
          kind(kind_),
          data(std::move(data_)),
          perm(perm_),
          target(std::move(target_)),
          uid(uid_),
          gid(gid_) {}
    std::string name;
    Kind kind = File;
    std::string data;    // File
    mode_t perm = 0644;  // permission bits as recorded
    std::string target;  // Symlink, Hardlink
    long uid = 0;
    long gid = 0;
};

// filter: "none", "gzip", "bzip2" or "xz".
void write_archive(const std::filesystem::path& path, const std::vector<Member>& members,
                   const std::string& filter = "gzip");

}  // namespace quillmarsh::update::testing
