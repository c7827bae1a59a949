#include "folder.hpp"

#include "tovik/auth.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace tovik::testing {

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

Folder::Folder() {
    const auto base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 8 && path_.empty(); ++tries) {
        auto candidate = base / ("tovik-" + auth::random().substr(0, 12));
        if (std::filesystem::create_directory(candidate)) path_ = std::move(candidate);
    }
    if (path_.empty()) throw std::runtime_error("no temporary folder");
}

Folder::~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace tovik::testing
