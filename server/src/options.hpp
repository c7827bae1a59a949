// The command line of tovik-server.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tovik::server {

struct Options {
    std::string host = "127.0.0.1";  // as written, IPv6 without brackets
    std::uint16_t port = 8080;
    std::optional<std::filesystem::path> store;  // --store FILE
    bool temporary = false;
    bool secure_cookie = false;
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name; a failure is a one-line text.
std::expected<Options, std::string> parse(std::span<const char* const> args);

// "HOST:PORT" or "[IPv6]:PORT".
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text);

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host);

extern const char* const usage;

}  // namespace tovik::server
