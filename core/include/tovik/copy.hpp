// Moving a deployment from one machine's SQLite store to a PostgreSQL
// database: every row copied, identifiers kept, in one transaction. Runs on
// the calling thread, which waits for the database; nothing is shared.
#pragma once

#include "tovik/model.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik {

// Rows copied, per table.
struct Copied {
    std::size_t accounts = 0;
    std::size_t workspaces = 0;
    std::size_t memberships = 0;
    std::size_t sessions = 0;
    std::size_t activity = 0;
};

// Copies the SQLite store file `from` (brought up to this program's schema
// first, as opening it would) into the PostgreSQL database at address `to`,
// which must hold no tables: the schema and its ledger are written as
// PostgreSQL's, then every row. Either all of it is there afterwards or none.
// A failure's cause says why, for the operator.
std::expected<Copied, Failure> copy_store(const std::filesystem::path& from, std::string_view to);

}  // namespace tovik
