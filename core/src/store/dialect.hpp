// What differs between the kinds of store: the statement texts where SQLite
// and PostgreSQL do not agree, and the few statements only one of them needs.
// The engine runs one set of statements everywhere else and never asks which
// store it has. Constant tables: safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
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

struct Dialect {
    std::string_view name;  // "SQLite", for the operator's messages
    // A transaction that only reads, and one that will write.
    std::string_view begin_read;
    std::string_view begin_write;
    // The migration ledger, created when missing.
    std::string_view create_ledger;
    // The schema's migrations in this dialect, in ascending version order.
    std::span<const Migration> migrations;

    // Where one transaction does not already exclude all others (SQLite's
    // write lock does), these keep concurrent runs apart; empty otherwise.
    // Held around a migration run, by several processes starting at once:
    std::string_view lock_migrations;
    std::string_view unlock_migrations;
    // Held for a write transaction of one account ($1 its id), so that its
    // actions from several servers run one after another:
    std::string_view lock_account;
    // The same, the account named by a session's digest ($1).
    std::string_view lock_session_account;
    // The live session of digest $1 at time $2 (account, workspace, role),
    // as a reading action reads it, and as a write does: locked against a
    // concurrent replacement.
    std::string_view session_for_read;
    std::string_view session_for_write;

    // Run once the migrations are in place, under the migrations' lock: what
    // the store keeps besides the schema. Empty for none.
    std::string_view prepare;
    // The sign-in throttle kept in the store, shared by every server on it:
    // admits client $1 at second $2, window $3 seconds, limit $4 attempts;
    // one row whose integer column 0 is 1 when admitted. Empty: the throttle
    // is the process's own.
    std::string_view admit;
    // Forgets the throttle's clients whose last attempt is at or before $1,
    // then, beyond $2 clients, the least recently seen.
    std::string_view forget;
};

const Dialect& sqlite_dialect();
const Dialect& postgres_dialect();

}  // namespace tovik::store
