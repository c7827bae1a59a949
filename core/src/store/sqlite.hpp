// Connections to one SQLite file, each with a statement cache. An opened
// connection is not safe to share between threads: one caller uses it at a
// time (the pool sees to that).
#pragma once

#include "store/connection.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tovik::store {

// Opens (creating when missing) the file at `path` (UTF-8), always as a file
// of that name, for reading and writing, with foreign keys on and the busy
// timeout given. The folder must exist.
std::expected<std::unique_ptr<Connection>, Failure> open_sqlite(const std::string& path,
                                                                std::chrono::milliseconds busy);

}  // namespace tovik::store
