// The start-up hook, without any toolkit: opens the store in the data folder
// and places the shell's state. Both the program and its start-up test run it.
#pragma once

#include "bridge.hpp"

#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::shell {

inline constexpr const char* store_file = "workspace.sqlite3";

// Creates `folder` (with its parents), opens the store in it, waiting on this
// thread, and places the Desktop in `bridge`. The error is the text that ends
// start-up: the folder's problem, or "Could not open the local workspace database".
std::expected<void, std::string> open_store(
    const std::expected<std::filesystem::path, std::string>& folder,
    boost::asio::thread_pool& runtime, Bridge& bridge);

// Writes why start-up failed to standard error; gives the exit status, 101.
int failed(std::string_view why);

}  // namespace tovik::shell
