// The data folder on Windows: the local application data known folder.
#include "platform/folder.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace tovik::platform {

std::expected<std::filesystem::path, std::string> data_folder(std::string_view identifier) {
    PWSTR base = nullptr;
    const HRESULT found =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &base);
    std::filesystem::path folder;
    if (SUCCEEDED(found) && base != nullptr && *base != L'\0') folder = base;
    CoTaskMemFree(base);  // owed even when the call fails
    if (folder.empty())
        return std::unexpected(std::string("the local application data folder could not be found"));
    // The identifier is UTF-8 text; a plain std::string would be read in the ANSI code page.
    return folder / std::u8string(identifier.begin(), identifier.end());
}

}  // namespace tovik::platform
