// PostgreSQL connection addresses as an operator writes them, read by libpq's
// own parser: a URI ("postgresql://user@host/db") or keyword=value pairs
// ("host=db.example user=tovik dbname=tovik"). What an address holds, and how
// a log may name it without repeating anything else of it. Plain functions:
// safe to call from any thread. A build without libpq reads no address.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovik {

// The scheme of a SQLite store's address ("sqlite:NAME").
inline constexpr std::string_view sqlite_scheme = "sqlite:";

// The schemes of libpq's connection URIs, as libpq knows them (lower case).
inline constexpr std::string_view postgres_schemes[] = {"postgresql://", "postgres://"};

// Whether `text` is a libpq URI: it begins with one of `postgres_schemes`.
inline bool postgres_uri(std::string_view text) {
    for (std::string_view scheme : postgres_schemes)
        if (text.starts_with(scheme)) return true;
    return false;
}

// The parts of an address a log may show; empty where the address leaves the
// part to libpq's defaults (its environment, service file, the local socket).
struct PostgresAddress {
    std::string host;  // or hostaddr when only that is given; several comma-separated
    std::string port;
    std::string database;
    std::string user;
    bool password = false;  // a password (or a client key's sslpassword) is in it
};

// `text` read as a libpq connection string. The failure says why in words
// that repeat nothing of `text` (it may hold a password).
std::expected<PostgresAddress, std::string> read_postgres_address(std::string_view text);

// How every log line names a PostgreSQL store: the kind, host, port,
// database and user, never the address as given.
std::string describe_postgres_address(std::string_view text);

}  // namespace tovik
