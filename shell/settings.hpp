// The program's fixed settings: its names and its one window. The start-up
// benchmark's bare window takes the same ones, so the two differ only in the page.
#pragma once

#include "platform/window.hpp"
#include "tovik/version.hpp"

#include <charconv>
#include <string>
#include <string_view>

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

// The development build's start address: the Vite server's that CMake built
// in, or, given at run time (TOVIK_DEV_SERVER), another port of that server
// on the loopback interface, "http://127.0.0.1:PORT/", so that two runs, or
// anything else on the built-in port, do not meet. Nothing else is taken: the
// page loaded there may call the store. The shipped build has no address and
// reads nothing.
inline std::string development_start(std::string built, const char* given) {
    if (built.empty() || !given) return built;
    constexpr std::string_view prefix = "http://127.0.0.1:";
    std::string_view text = given;
    if (!text.starts_with(prefix) || !text.ends_with('/')) return built;
    std::string_view digits = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    unsigned port = 0;
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (failure != std::errc{} || end != digits.data() + digits.size() || digits.size() > 5 ||
        digits.starts_with('0') || port == 0 || port > 65535)
        return built;
    return std::string(text);
}

}  // namespace tovik::shell
