// The schema's migrations: the scripts the program carries and the run that
// checks a store's ledger and applies what is missing.
#pragma once

#include "store/connection.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace tovik::store {

// A migration carried by the program: version, description, script bytes and
// their checksum (computed at build time).
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view script;
    std::array<unsigned char, 48> checksum;
};

// The program's migrations, in ascending version order (embedded at build time).
std::span<const Migration> migrations();

// SHA-384 of the bytes.
std::array<unsigned char, 48> checksum(std::string_view bytes);

// Creates the ledger when missing, checks it and applies what is missing. A
// store it cannot vouch for (a migration this program does not know, one whose
// checksum differs, one that failed) is refused and left alone.
std::expected<void, Failure> migrate(Connection& connection);

}  // namespace tovik::store
