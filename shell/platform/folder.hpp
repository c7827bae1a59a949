// Where the program keeps its data. Each platform finds its folder in its own
// folder.cpp (gtk/, windows/), which CMake chooses; `usable` is shared. Plain
// functions; any thread may call them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tovik::platform {

// The per-user folder for the application's data, `identifier` inside the
// system's local application data folder (not created here).
std::expected<std::filesystem::path, std::string> data_folder(std::string_view identifier);

// Whether the web view could make `folder` (its profile): the nearest existing
// ancestor is a folder.
inline bool usable(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path at = folder;
    while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    return std::filesystem::is_directory(at, ec);
}

}  // namespace tovik::platform
