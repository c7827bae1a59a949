// The window's colours: the user's app mode, the page's background in each
// theme, the theme kept for the next start (one word in a file of the web
// view's profile folder) and the caption's dark mode. UI thread only, as the
// windows they paint.
#pragma once

#include "platform/call.hpp"

#include <windows.h>

#include <filesystem>
#include <optional>

namespace tovik::platform {

// The page's background in each theme (--bg in the page's style sheet).
constexpr COLORREF light_background = RGB(0xf7, 0xf7, 0xf5);
constexpr COLORREF dark_background = RGB(0x14, 0x14, 0x14);

// The user's app mode (Settings → Personalisation → Colours), which the
// page's own "system" theme follows too.
bool system_dark();

// Whether the kept theme is dark; nothing when none is kept or it follows the
// app mode ("system").
std::optional<bool> stored_dark(const std::filesystem::path& file);
// Keeps `theme` for the next start; nothing happens where the folder is missing.
void store_theme(const std::filesystem::path& file, Theme theme);

// The window's caption in the system's mode (Windows 10 20H1 and later know
// attribute 20; earlier ones ignore it).
void caption_theme(HWND window);

}  // namespace tovik::platform
