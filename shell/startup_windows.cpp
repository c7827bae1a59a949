// The data folder on Windows: the local application data folder is already
// readable by its owner only, and the environment names no folders we use.
#include "startup.hpp"

#include <system_error>

namespace tovik::shell {

void ignore_unusable_locations() {}

std::expected<void, std::string> make_private(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) return {};
    // Shown as UTF-8 on every platform (Windows keeps paths as UTF-16).
    const std::u8string name = folder.u8string();
    return std::unexpected(std::string(name.begin(), name.end()) + ": " + ec.message());
}

}  // namespace tovik::shell
