// The schema's migrations: the scripts the program carries, per dialect, and
// the run that checks a store's ledger and applies what is missing.
#pragma once

#include "store/connection.hpp"
#include "store/dialect.hpp"

#include <array>
#include <expected>
#include <span>
#include <string_view>

namespace tovik::store {

// The program's migrations, in ascending version order (embedded at build
// time), as SQLite and as PostgreSQL take them.
std::span<const Migration> sqlite_migrations();
std::span<const Migration> postgres_migrations();

// SHA-384 of the bytes.
std::array<unsigned char, 48> checksum(std::string_view bytes);

// Creates the ledger when missing, checks it and applies what is missing, then
// what the store keeps besides the schema. A store it cannot vouch for (a
// migration this program does not know, one whose checksum differs, one that
// failed) is refused and left alone.
std::expected<void, Failure> migrate(Connection& connection);

}  // namespace tovik::store
