/*
 * Reads the user's app mode from the registry, keeps the theme as one bare word in a file, and
 * darkens the caption from the registry value alone, not from the kept word. Failures go
 * unreported: reads fall back to light or to nothing kept.
 */
#include "theme.hpp"

#include <dwmapi.h>

#include <string_view>
#include <system_error>

namespace tovik::platform {

bool system_dark() {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS read = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    // A missing or non-DWORD value makes the read fail, which counts as light.
    return read == ERROR_SUCCESS && light == 0;
}

std::optional<bool> stored_dark(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    // Seven bytes are enough to tell longer content apart: "darkness" arrives as "darknes" and
    // matches neither word, as does "dark" with a newline.
    char text[8] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(h, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    if (!read) return std::nullopt;
    const std::string_view word(text, got);
    if (word == "dark") return true;
    if (word == "light") return false;
    return std::nullopt;
}

void store_theme(const std::filesystem::path& file, Theme theme) {
    if (file.empty()) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    // Truncates first, so "dark" written over "light" leaves no stray "t".
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string_view word = theme_name(theme);
    DWORD wrote = 0;
    WriteFile(h, word.data(), static_cast<DWORD>(word.size()), &wrote, nullptr);
    CloseHandle(h);
}

void caption_theme(HWND window) {
    constexpr DWORD use_immersive_dark_mode = 20;
    const BOOL dark = system_dark() ? TRUE : FALSE;
    DwmSetWindowAttribute(window, use_immersive_dark_mode, &dark, sizeof dark);
}

}  // namespace tovik::platform
