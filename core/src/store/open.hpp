// Opening a store by its address, the one place that knows the addresses: the
// scheme picks the backend, the backend gives the opener the pool calls and
// how many connections the pool keeps. Plain functions: safe to call from any
// thread.
#pragma once

#include "store/pool.hpp"
#include "store/postgres.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace tovik::store {

// A store ready to be opened: its pool's opener and settings (all but the
// wait, which is the caller's).
struct Backend {
    Opener opener;
    PoolSettings settings;
    // A SQLite file: one connection, and writes to check once opened (SQLite
    // cannot make its journal in a folder it may not write to).
    bool file = false;
};

// The store at `address`: "sqlite:NAME" (NAME percent-encoded, with at most
// the parameter mode=rwc), or a libpq URI or keyword=value string. A lock
// wait longer than `busy` fails a statement. The failure says why in words
// that repeat nothing of the address.
std::expected<Backend, std::string> backend(std::string_view address,
                                            std::chrono::milliseconds busy);

// The SQLite file at `path` (UTF-8).
std::expected<Backend, std::string> sqlite_backend(std::string path,
                                                   std::chrono::milliseconds busy);

}  // namespace tovik::store
