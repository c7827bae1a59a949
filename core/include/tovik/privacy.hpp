// Keeping a store file to its owner: the programs' data folders hold password
// hashes and session digests. On POSIX, modes for the owner alone whatever the
// umask; on Windows the per-user folders are private already and nothing is
// changed. Plain functions on the file system, for start-up: not meant to race
// with another process that changes the same folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik {

// What could not be made private: the path and why ("...: Is a directory"),
// and whether it is the store or a journal of it rather than a folder.
struct PrivacyFailure {
    std::string text;
    bool store = false;
};

// Makes `folder` (and missing parents) readable by its owner only, takes the
// group and other bits off the folder and off the store `store` and its
// journals already in it (the owner's stay), and creates an empty owner-only
// store when there is none, so that SQLite, which gives its journals the
// store's mode, keeps them private too.
std::expected<void, PrivacyFailure> make_private(const std::filesystem::path& folder,
                                                 std::string_view store);

// Creates the store file `file` empty and owner-only when it does not exist;
// one that exists is left as it is, and so is a missing folder (opening the
// store then says so). The error names the path and why.
std::expected<void, std::string> create_private(const std::filesystem::path& file);

}  // namespace tovik
