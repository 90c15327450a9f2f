/*
 * Turns a list of Member values into a tar file through libarchive, recording names, link targets,
 * owners and modes as given, without judging them. One writer is opened with the chosen
 * compression; then each member, in list order, gets a header and, if it is a file with content,
 * its bytes. Order and duplicates are kept, so a later member can build on or replace an earlier
 * one. Both libarchive handles are owned by unique_ptr and are freed when an error throws.
 */
#include "archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace quillmarsh::update::testing {

void write_archive(const std::filesystem::path& path, const std::vector<Member>& members,
                   const std::string& filter) {
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    // Format and filter must be set before the file is opened. An unknown filter name gives an
    // uncompressed archive.
    if (filter == "gzip")
        archive_write_add_filter_gzip(a.get());
    else if (filter == "bzip2")
        archive_write_add_filter_bzip2(a.get());
    else if (filter == "xz")
        archive_write_add_filter_xz(a.get());
    else
        archive_write_add_filter_none(a.get());
    if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const Member& m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                        &archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_perm(e.get(), m.perm);
        archive_entry_set_uid(e.get(), m.uid);
        archive_entry_set_gid(e.get(), m.gid);
        // A fixed time lets a test compare the extracted file's mtime with a known value.
        archive_entry_set_mtime(e.get(), 1700000000, 0);
        switch (m.kind) {
            case Member::File:
                archive_entry_set_filetype(e.get(), AE_IFREG);
                // The size has to be in the header, as libarchive writes no more data than it
                // declares.
                archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.data.size()));
                break;
            case Member::Dir:
                archive_entry_set_filetype(e.get(), AE_IFDIR);
                break;
            case Member::Symlink:
                archive_entry_set_filetype(e.get(), AE_IFLNK);
                archive_entry_set_symlink(e.get(), m.target.c_str());
                break;
            case Member::Hardlink:
                // A hard link is marked by its link field and not by its file type, and it has no
                // content of its own.
                archive_entry_set_filetype(e.get(), AE_IFREG);
                archive_entry_set_hardlink(e.get(), m.target.c_str());
                archive_entry_set_size(e.get(), 0);
                break;
            case Member::Fifo:
                archive_entry_set_filetype(e.get(), AE_IFIFO);
                break;
            case Member::CharDevice:
                archive_entry_set_filetype(e.get(), AE_IFCHR);
                archive_entry_set_rdev(e.get(), makedev(1, 3));
                break;
            case Member::BlockDevice:
                archive_entry_set_filetype(e.get(), AE_IFBLK);
                archive_entry_set_rdev(e.get(), makedev(7, 0));
                break;
        }
        // libarchive's error codes are negative and fall with severity, so a mere warning passes
        // and worse results throw.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a.get()));
        if (m.kind == Member::File && !m.data.empty())
            archive_write_data(a.get(), m.data.data(), m.data.size());
    }
    archive_write_close(a.get());
}

}  // namespace quillmarsh::update::testing
