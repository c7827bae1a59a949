// tovik-server copy-store: moves a workspace from SQLite to PostgreSQL.
// Called once, from main, before anything else runs; not for sharing between
// threads.
#pragma once

#include "log.hpp"

#include <filesystem>
#include <string>

namespace tovik::server {

// Copies every row of the SQLite store `from` into the empty PostgreSQL
// database at `to` (a libpq URI without a password). Nothing may be using
// `from` meanwhile; a database that already holds a workspace is refused.
// What goes wrong is said on `log`, never with a password. The process's exit
// status: 0 when the copy is complete, 1 when it failed.
int copy_store(const std::filesystem::path& from, const std::string& to, const Log& log);

// A failure's cause as one line of the log: libpq's message to its primary
// part (its DETAIL, HINT, CONTEXT and QUERY may quote row values), its line
// breaks and tabs folded to single spaces.
std::string failure_line(std::string_view cause);

}  // namespace tovik::server
