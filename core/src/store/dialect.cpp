#include "store/dialect.hpp"

#include "store/connection.hpp"
#include "store/migrations.hpp"

namespace tovik::store {

namespace {

// An account's workspaces, the whole of its view but for a few rows.
#define TOVIK_WORKSPACES(hint)                                                        \
    "SELECT w.id,w.name,m.role,w.shortcuts FROM memberships m JOIN workspaces w" hint \
    " ON w.id=m.workspace_id WHERE m.account_id=$1"

// The live session as every action reads it; a write reads it locked where
// the store needs that.
#define TOVIK_LIVE_SESSION                                                               \
    "SELECT s.account_id,s.workspace_id,m.role FROM sessions s "                         \
    "JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id " \
    "WHERE digest=$1 AND expires_at>$2"

// One write transaction at a time in the whole file ("BEGIN IMMEDIATE" takes
// its write lock at once, where the busy timeout covers the wait): nothing
// else needs locking, and each process keeps its own throttle.
class SqliteDialect final : public Dialect {
  public:
    std::string_view name() const override { return "SQLite"; }
    std::string_view begin(Access access) const override {
        return access == Access::read ? "BEGIN" : "BEGIN IMMEDIATE";
    }
    std::string_view create_ledger() const override {
        return "CREATE TABLE IF NOT EXISTS migrations (\n"
               "    version BIGINT PRIMARY KEY,\n"
               "    description TEXT NOT NULL,\n"
               "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
               "    success BOOLEAN NOT NULL,\n"
               "    checksum BLOB NOT NULL,\n"
               "    execution_time BIGINT NOT NULL\n"
               ")";
    }
    std::span<const Migration> migrations() const override { return sqlite_migrations(); }
    std::string_view session(Access) const override { return TOVIK_LIVE_SESSION; }
    // Named, as the planner would rather take the primary key's one-row
    // lookup, with a seek into the table for each workspace, than the
    // covering index.
    std::string_view workspaces() const override {
        return TOVIK_WORKSPACES(" INDEXED BY workspace_rows");
    }
    // Each migration re-reads the ledger under the write lock.
    std::expected<void, Failure> exclusive(Connection&, const Work& work) const override {
        return work();
    }
    std::expected<void, Failure> prepare(Connection&) const override { return {}; }
    const AccountLocks* account_locks() const override { return nullptr; }
    const SharedThrottle* shared_throttle() const override { return nullptr; }
};

// Writes run at READ COMMITTED, each statement seeing what committed before
// it, and one account's writes are kept apart by a lock on its row, taken
// first: every outcome is then that of some serial order, with no
// serialization failures to retry. A reading action sees one snapshot.
class PostgresDialect final : public Dialect, AccountLocks, SharedThrottle {
  public:
    std::string_view name() const override { return "PostgreSQL"; }
    std::string_view begin(Access access) const override {
        return access == Access::read ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN";
    }
    std::string_view create_ledger() const override {
        return "CREATE TABLE IF NOT EXISTS migrations (\n"
               "    version BIGINT PRIMARY KEY,\n"
               "    description TEXT NOT NULL,\n"
               "    installed_on TIMESTAMP(0) NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),\n"
               "    success BOOLEAN NOT NULL,\n"
               "    checksum BYTEA NOT NULL,\n"
               "    execution_time BIGINT NOT NULL\n"
               ")";
    }
    std::span<const Migration> migrations() const override { return postgres_migrations(); }
    std::string_view session(Access access) const override {
        return access == Access::read ? TOVIK_LIVE_SESSION : TOVIK_LIVE_SESSION " FOR UPDATE OF s";
    }
    std::string_view workspaces() const override { return TOVIK_WORKSPACES(""); }

    // Several servers starting at once on one database take turns, under an
    // advisory lock: any fixed number will do, as long as it is always the
    // same one. An unlock that fails fails work that went well.
    std::expected<void, Failure> exclusive(Connection& c, const Work& work) const override {
        if (auto locked = c.run("SELECT pg_advisory_lock(7415946)"); !locked)
            return std::unexpected(std::move(locked.error()));
        auto done = work();
        if (auto unlocked = c.run("SELECT pg_advisory_unlock(7415946)"); !unlocked && done)
            return std::unexpected(std::move(unlocked.error()));
        return done;
    }
    // Attempts are only worth a minute: an unlogged table skips the
    // write-ahead log, and a crash that empties it loses nothing that
    // matters.
    std::expected<void, Failure> prepare(Connection& c) const override {
        return c.script(
            "CREATE UNLOGGED TABLE IF NOT EXISTS sign_in_attempts (\n"
            "    client TEXT COLLATE \"C\" PRIMARY KEY,\n"
            "    times BIGINT[] NOT NULL,\n"
            "    admitted BOOLEAN NOT NULL,\n"
            "    last BIGINT NOT NULL\n"
            ")");
    }
    const AccountLocks* account_locks() const override { return this; }
    const SharedThrottle* shared_throttle() const override { return this; }

    std::string_view account() const override {
        return "SELECT 1 FROM accounts WHERE id=$1 FOR UPDATE";
    }
    std::string_view session_account() const override {
        return "SELECT 1 FROM accounts WHERE id=(SELECT account_id FROM sessions WHERE digest=$1) "
               "FOR UPDATE";
    }

    // One statement, atomic on the client's row: the attempts still in the
    // window, and the new one when there is room. An attempt at second t
    // counts from t to t + window - 1.
    std::string_view admit() const override {
        return "INSERT INTO sign_in_attempts AS a(client,times,admitted,last) "
               "VALUES ($1,ARRAY[$2::bigint],$4::bigint>0,$2::bigint) "
               "ON CONFLICT (client) DO UPDATE SET "
               "times=ARRAY(SELECT t FROM unnest(a.times) t WHERE t>$2::bigint-$3::bigint) || "
               "CASE WHEN (SELECT count(*) FROM unnest(a.times) t "
               "WHERE t>$2::bigint-$3::bigint)<$4::bigint "
               "THEN ARRAY[$2::bigint] ELSE ARRAY[]::bigint[] END,"
               "admitted=(SELECT count(*) FROM unnest(a.times) t "
               "WHERE t>$2::bigint-$3::bigint)<$4::bigint,"
               "last=$2::bigint "
               "RETURNING admitted::integer";
    }
    std::string_view forget() const override {
        return "WITH lapsed AS (DELETE FROM sign_in_attempts WHERE last<=$1::bigint "
               "RETURNING client) "
               "DELETE FROM sign_in_attempts WHERE client IN (SELECT client FROM "
               "sign_in_attempts WHERE client NOT IN (SELECT client FROM lapsed) "
               "ORDER BY last DESC OFFSET $2::bigint)";
    }
};

#undef TOVIK_LIVE_SESSION
#undef TOVIK_WORKSPACES

}  // namespace

const Dialect& sqlite_dialect() {
    static const SqliteDialect dialect;
    return dialect;
}

const Dialect& postgres_dialect() {
    static const PostgresDialect dialect;
    return dialect;
}

}  // namespace tovik::store
