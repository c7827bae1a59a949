// The start-up hook, without any toolkit: makes the data folder private, opens
// the store in it and places the shell's state. Both the program and its
// start-up test run it. Start-up runs these on one thread, before any other.
#pragma once

#include "bridge.hpp"

#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::shell {

// Treats the locations a user's environment gives that cannot be meant (an
// empty or relative HOME or XDG_* folder) as not given, so that neither this
// program nor the libraries it loads make folders relative to wherever it was
// started. Call first in main, before any thread starts. (POSIX; nothing to do
// on Windows.)
void ignore_unusable_locations();

// The core's make_private (tovik/privacy.hpp) for the desktop's store: the
// folder and missing parents owner-only, the store and its journals too. The
// error names the path and why, after "Could not open the local workspace
// database: " when it is the store's.
std::expected<void, std::string> make_private(const std::filesystem::path& folder);

// Makes `folder` private (as above), opens the store in it, waiting on this
// thread, and places the Desktop in `bridge`. Opening checks that the store
// takes a write. The error is the text that ends start-up: the folder's
// problem, or "Could not open the local workspace database: " and why.
std::expected<void, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& folder,
    boost::asio::thread_pool& runtime, Bridge& bridge);

// Writes why start-up failed to standard error; gives the exit status, 101.
int failed(std::string_view why);

}  // namespace tovik::shell
