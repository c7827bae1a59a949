// The local application data folder is already readable by its owner only.
#include "tovik/privacy.hpp"

#include <system_error>

namespace tovik {

std::expected<void, PrivacyFailure> make_private(const std::filesystem::path& folder,
                                                 std::string_view) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!ec) return {};
    // Shown as UTF-8 on every platform (Windows keeps paths as UTF-16).
    const std::u8string name = folder.u8string();
    return std::unexpected(
        PrivacyFailure{std::string(name.begin(), name.end()) + ": " + ec.message(), false});
}

std::expected<void, std::string> create_private(const std::filesystem::path&) {
    return {};
}

}  // namespace tovik
