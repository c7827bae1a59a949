// The data folder on GTK: below GLib's user data folder (XDG_DATA_HOME, else
// ~/.local/share).
#include "platform/folder.hpp"

#include <glib.h>

namespace tovik::platform {

std::expected<std::filesystem::path, std::string> data_folder(std::string_view identifier) {
    const char* base = g_get_user_data_dir();
    // GLib falls back on HOME, which may be empty or relative: such a folder
    // would be made wherever the program was started.
    if (base == nullptr || base[0] != '/')
        return std::unexpected(std::string("the user data folder is unknown"));
    return std::filesystem::path(base) / identifier;
}

}  // namespace tovik::platform
