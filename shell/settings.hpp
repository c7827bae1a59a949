// The program's fixed settings: its names and its one window. The start-up
// benchmark's bare window takes the same ones, so the two differ only in the page.
#pragma once

#include "platform/window.hpp"
#include "tovik/version.hpp"

namespace tovik::shell {

inline constexpr const char* identifier = "app.tovik.desktop";

inline platform::AppSettings fixed_settings() {
    platform::AppSettings s;
    s.identifier = identifier;
    s.name = "TOVIK";
    s.version = tovik::version;
    s.window = {.label = "main",
                .title = "TOVIK",
                .width = 1340,
                .height = 880,
                .min_width = 760,
                .min_height = 580};
    s.scheme = "tovik";
    s.host = "app";
    return s;
}

}  // namespace tovik::shell
