// The command line of tovik-server, and the TOVIK_STORE variable that stands
// in for --store. Parsing reads nothing but what it is given: the environment
// comes in as a lookup, so tests pass a table of their own.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// A SQLite store: one file.
struct FileStore {
    std::filesystem::path path;
    bool operator==(const FileStore&) const = default;
};

// A PostgreSQL store: a libpq URI ("postgresql://..." or "postgres://...") or
// keyword=value string ("host=... dbname=..."), kept as given, for the core
// hands it to libpq as it is. It never carries a password (parse_store refuses
// one), yet it is never logged as given either: store_name describes it.
struct PostgresStore {
    std::string address;
    bool operator==(const PostgresStore&) const = default;
};

using Store = std::variant<FileStore, PostgresStore>;

// Open connections at most, unless --max-connections says otherwise.
inline constexpr std::size_t default_max_connections = 16384;

struct Options {
    std::string host = "127.0.0.1";  // as written, IPv6 without brackets
    std::uint16_t port = 8080;
    std::optional<Store> store;  // --store ADDRESS, or else TOVIK_STORE
    bool temporary = false;
    bool secure_cookie = false;
    std::optional<Origin> public_origin;                    // --public-origin URL
    std::optional<boost::asio::ip::address> trusted_proxy;  // --trusted-proxy ADDRESS
    std::size_t max_connections = default_max_connections;  // --max-connections N
    bool access_log = false;                                // --access-log
    Timings timings;                                        // --test-timing NAME=MS
    bool help = false;
    bool version = false;
};

// `tovik-server copy-store FROM TO`: a SQLite store's content into an empty
// PostgreSQL database.
struct CopyStore {
    std::filesystem::path from;
    PostgresStore to;
};

// What the command line asks for: to serve, with its options, or a copy.
using Command = std::variant<Options, CopyStore>;

// An environment variable's value, nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// Parses the arguments after the program name. TOVIK_STORE, looked up in
// `environment`, gives the store when the command line names none (neither
// --store nor --temporary); empty, it counts as unset. A failure is a
// one-line text that never repeats a password.
std::expected<Command, std::string> parse(std::span<const char* const> args,
                                          const Environment& environment);

// `text` as a store: a PostgreSQL address by its scheme or by libpq's
// keyword=value form, else a file path. An address that carries a password is
// refused, and so is a connection string that names a file (one of that name
// exists, or it ends as store files do). `source` ("--store", "TOVIK_STORE")
// begins the message, which never repeats `text`'s address.
std::expected<Store, std::string> parse_store(std::string_view text, std::string_view source);

// How every log line names a store: the file's path, or the address's kind,
// host, port, database and user.
std::string store_name(const Store& store);

// "HOST:PORT" or "[IPv6]:PORT".
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_listen(
    std::string_view text);

// "http://name[:port]" or "https://...", without path, query or user.
std::expected<Origin, std::string> parse_origin(std::string_view text);

// The host as it goes into a URL: IPv6 addresses in brackets.
std::string url_host(const std::string& host);

extern const std::string usage;

}  // namespace tovik::server
