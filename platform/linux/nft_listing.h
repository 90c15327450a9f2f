// Reading what `nft -j` prints, apart from asking the host for it, so that
// the parsing is tested on any machine.
//
// The fingerprint of a table is the SHA-256 of its listing with everything
// the kernel numbers afresh on every load (rule and chain handles) and the
// program's own banner left out: loading the same rules again gives the same
// fingerprint, while any rule added, removed or changed by someone else
// gives a different one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::os_linux {

// Whether `nft -j list tables` output names the table `family` `name`;
// nullopt when the text is not such a listing.
std::optional<bool> lists_table(const std::string& json_text, const std::string& family,
                                const std::string& name);

// The fingerprint of one table's `nft -j list table` output; nullopt when the
// text is not such a listing.
std::optional<std::string> listing_fingerprint(const std::string& json_text);

// The first lines that start with "Error:" in what nft printed on standard
// error (at most `most`, each cut to 300 characters); the start of the text
// when none does.
std::vector<std::string> nft_error_lines(const std::string& error, std::size_t most = 10);

}  // namespace quillmarsh::os_linux
