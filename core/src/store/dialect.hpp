// What differs between the kinds of store, as small interfaces with one
// implementation per store (dialect.cpp): how a transaction begins, the
// ledger and the migration scripts, how concurrent migration runs and one
// account's writes are kept apart, and where the sign-in throttle lives. The
// engine asks the dialect how to do each thing and never which store it has.
// Constant objects: safe to share between threads.
#pragma once

#include "tovik/model.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>

namespace tovik::store {

class Connection;

// A migration carried by the program: version, description, script bytes and
// their checksum (computed at build time).
struct Migration {
    std::int64_t version;
    std::string_view description;
    std::string_view script;
    std::array<unsigned char, 48> checksum;
};

// What a transaction will do; each dialect says how it begins. SQLite calls
// the busy handler when a lock is first taken, but not when a reader's lock
// must become a writer's (waiting there could deadlock two readers): it
// answers busy at once. So work that will write takes the write lock as it
// begins, where the busy timeout covers the wait.
enum class Access {
    read,
    // An action's write: its lock waits end together, after the busy timeout
    // or at the connection's `locks_until`, whichever is first.
    write,
    // A write that may run long (migrations, a copy): each lock wait is
    // bounded on its own.
    bulk,
};

// The statements that keep one account's writes apart, so that its actions
// from several servers run one after another: each locks the account's row
// for the transaction.
class AccountLocks {
  public:
    // The account of id $1.
    virtual std::string_view account() const = 0;
    // The account named by a session's digest ($1).
    virtual std::string_view session_account() const = 0;

  protected:
    ~AccountLocks() = default;
};

// The sign-in throttle kept in the store, shared by every server on it.
class SharedThrottle {
  public:
    // Admits client $1 at second $2, window $3 seconds, limit $4 attempts;
    // one row whose integer column 0 is 1 when admitted.
    virtual std::string_view admit() const = 0;
    // Forgets the clients whose last attempt is at or before $1, then,
    // beyond $2 clients, the least recently seen.
    virtual std::string_view forget() const = 0;

  protected:
    ~SharedThrottle() = default;
};

class Dialect {
  public:
    using Work = std::function<std::expected<void, Failure>()>;

    // "SQLite", for the operator's messages.
    virtual std::string_view name() const = 0;
    // The statement that begins a transaction for `access`.
    virtual std::string_view begin(Access access) const = 0;
    // The migration ledger, created when missing.
    virtual std::string_view create_ledger() const = 0;
    // The schema's migrations in this dialect, in ascending version order.
    virtual std::span<const Migration> migrations() const = 0;
    // The live session of digest $1 at time $2 (account, workspace, role) as
    // a transaction for `access` reads it: a write's locked against a
    // concurrent replacement where the store needs that.
    virtual std::string_view session(Access access) const = 0;
    // Account $1's workspaces (id, name, role, shortcuts), in no order, read
    // from indexes alone where the store has to be told which.
    virtual std::string_view workspaces() const = 0;

    // Runs `work` on `c` (migrations, a copy) kept apart from the same work of
    // other processes starting on the store at once.
    virtual std::expected<void, Failure> exclusive(Connection& c, const Work& work) const = 0;
    // Makes what the store keeps besides the schema; run in `exclusive` once
    // the migrations are in place.
    virtual std::expected<void, Failure> prepare(Connection& c) const = 0;
    // The account locks; null where one write transaction at a time in the
    // whole store already keeps every write apart (SQLite's write lock).
    virtual const AccountLocks* account_locks() const = 0;
    // The throttle kept in the store; null where each process keeps its own.
    virtual const SharedThrottle* shared_throttle() const = 0;

  protected:
    ~Dialect() = default;
};

const Dialect& sqlite_dialect();
const Dialect& postgres_dialect();

}  // namespace tovik::store
