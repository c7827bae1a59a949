// The command line of tovik-server.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace tovik::server {

// A web origin as a browser sends it: "https://tovik.example:8443". The host
// is lower case and carries the port unless it is the scheme's default.
struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // "tovik.example:8443", "[::1]:8080", "tovik.example"
    std::string text() const { return scheme + "://" + host; }
};

// Waits that tests shorten; the defaults are the production values.
struct Timings {
    std::chrono::milliseconds request{
        10'000};                             // one request's header and body, from its first byte
    std::chrono::milliseconds idle{30'000};  // for the next request on a kept-alive connection
};

struct Options {
    std::string host = "127.0.0.1";  // as written, IPv6 without brackets
    std::uint16_t port = 8080;
    std::optional<std::filesystem::path> store;  // --store FILE
    bool temporary = false;
    bool secure_cookie = false;
    std::optional<Origin> public_origin;                    // --public-origin URL
    std::optional<boost::asio::ip::address> trusted_proxy;  // --trusted-proxy ADDRESS
    std::size_t max_connections = 16384;                    // --max-connections N
    bool access_log = false;                                // --access-log
    Timings timings;                                        // --test-timing NAME=MS
    bool help = false;
    bool version = false;
};

// Parses the arguments after the program name; a failure is a one-line text.
std::expected<Options, std::string> parse(std::span<const char* const> args);

// "HOST:PORT" or "[IPv6]:PORT".
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text);

// "http://name[:port]" or "https://...", without path, query or user.
std::expected<Origin, std::string> parse_origin(std::string_view text);

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host);

extern const char* const usage;

}  // namespace tovik::server
