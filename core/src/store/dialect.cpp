#include "store/dialect.hpp"

#include "store/migrations.hpp"

namespace tovik::store {

namespace {

// The live session as every action reads it; a write reads it locked where
// the store needs that.
#define TOVIK_LIVE_SESSION                                                               \
    "SELECT s.account_id,s.workspace_id,m.role FROM sessions s "                         \
    "JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id " \
    "WHERE digest=$1 AND expires_at>$2"

}  // namespace

const Dialect& sqlite_dialect() {
    // One write transaction at a time in the whole file ("BEGIN IMMEDIATE"
    // takes its write lock at once, where the busy timeout covers the wait):
    // nothing else needs locking.
    static const Dialect dialect{
        .name = "SQLite",
        .begin_read = "BEGIN",
        .begin_write = "BEGIN IMMEDIATE",
        .create_ledger =
            "CREATE TABLE IF NOT EXISTS migrations (\n"
            "    version BIGINT PRIMARY KEY,\n"
            "    description TEXT NOT NULL,\n"
            "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
            "    success BOOLEAN NOT NULL,\n"
            "    checksum BLOB NOT NULL,\n"
            "    execution_time BIGINT NOT NULL\n"
            ")",
        .migrations = sqlite_migrations(),
        .lock_migrations = {},
        .unlock_migrations = {},
        .lock_account = {},
        .lock_session_account = {},
        .session_for_read = TOVIK_LIVE_SESSION,
        .session_for_write = TOVIK_LIVE_SESSION,
        .prepare = {},
        .admit = {},
        .forget = {},
    };
    return dialect;
}

const Dialect& postgres_dialect() {
    // Writes run at READ COMMITTED, each statement seeing what committed before
    // it, and one account's writes are kept apart by a lock on its row, taken
    // first: every outcome is then that of some serial order, with no
    // serialization failures to retry. A reading action sees one snapshot.
    static const Dialect dialect{
        .name = "PostgreSQL",
        .begin_read = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
        .begin_write = "BEGIN",
        .create_ledger =
            "CREATE TABLE IF NOT EXISTS migrations (\n"
            "    version BIGINT PRIMARY KEY,\n"
            "    description TEXT NOT NULL,\n"
            "    installed_on TIMESTAMP(0) NOT NULL DEFAULT (now() AT TIME ZONE 'UTC'),\n"
            "    success BOOLEAN NOT NULL,\n"
            "    checksum BYTEA NOT NULL,\n"
            "    execution_time BIGINT NOT NULL\n"
            ")",
        .migrations = postgres_migrations(),
        // Any fixed number will do, as long as it is always the same one.
        .lock_migrations = "SELECT pg_advisory_lock(7415946)",
        .unlock_migrations = "SELECT pg_advisory_unlock(7415946)",
        .lock_account = "SELECT 1 FROM accounts WHERE id=$1 FOR UPDATE",
        .lock_session_account =
            "SELECT 1 FROM accounts WHERE id=(SELECT account_id FROM sessions WHERE digest=$1) "
            "FOR UPDATE",
        .session_for_read = TOVIK_LIVE_SESSION,
        .session_for_write = TOVIK_LIVE_SESSION " FOR UPDATE OF s",
        // Attempts are only worth a minute: an unlogged table skips the
        // write-ahead log, and a crash that empties it loses nothing that
        // matters.
        .prepare =
            "CREATE UNLOGGED TABLE IF NOT EXISTS sign_in_attempts (\n"
            "    client TEXT COLLATE \"C\" PRIMARY KEY,\n"
            "    times BIGINT[] NOT NULL,\n"
            "    admitted BOOLEAN NOT NULL,\n"
            "    last BIGINT NOT NULL\n"
            ")",
        // One statement, atomic on the client's row: the attempts still in the
        // window, and the new one when there is room. An attempt at second t
        // counts from t to t + window - 1.
        .admit =
            "INSERT INTO sign_in_attempts AS a(client,times,admitted,last) "
            "VALUES ($1,ARRAY[$2::bigint],$4::bigint>0,$2::bigint) "
            "ON CONFLICT (client) DO UPDATE SET "
            "times=ARRAY(SELECT t FROM unnest(a.times) t WHERE t>$2::bigint-$3::bigint) || "
            "CASE WHEN (SELECT count(*) FROM unnest(a.times) t "
            "WHERE t>$2::bigint-$3::bigint)<$4::bigint "
            "THEN ARRAY[$2::bigint] ELSE ARRAY[]::bigint[] END,"
            "admitted=(SELECT count(*) FROM unnest(a.times) t "
            "WHERE t>$2::bigint-$3::bigint)<$4::bigint,"
            "last=$2::bigint "
            "RETURNING admitted::integer",
        .forget =
            "WITH lapsed AS (DELETE FROM sign_in_attempts WHERE last<=$1::bigint "
            "RETURNING client) "
            "DELETE FROM sign_in_attempts WHERE client IN (SELECT client FROM "
            "sign_in_attempts WHERE client NOT IN (SELECT client FROM lapsed) "
            "ORDER BY last DESC OFFSET $2::bigint)",
    };
    return dialect;
}

#undef TOVIK_LIVE_SESSION

}  // namespace tovik::store
