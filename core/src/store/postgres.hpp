// Connections to a PostgreSQL database through libpq. The opened connection is
// not safe to share between threads: one caller uses it at a time (the pool
// sees to that). Builds without libpq carry a stand-in that refuses to open.
#pragma once

#include "store/connection.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tovik::store {

// Whether this build can open PostgreSQL stores.
bool postgres_available();

// Opens a connection with the libpq connection string `address` as given
// ("postgresql://user@host/db?..."). A lock wait longer than `busy` fails the
// statement, as SQLite's busy timeout does. A failed statement's cause is
// "PostgreSQL SQLSTATE: " and the database's primary message, never its
// detail (which may quote values). Opening gives up at `deadline` (without
// one, after libpq's connect_timeout of 10 s); a statement waits for its
// answer until the connection's own `deadline`, then the connection is given
// up as broken.
std::expected<std::unique_ptr<Connection>, Failure> open_postgres(
    const std::string& address, std::chrono::milliseconds busy,
    Clock::time_point deadline = Clock::time_point::max());

}  // namespace tovik::store
