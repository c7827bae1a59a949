/*
 * Copies a whole SQLite store file into an empty PostgreSQL database and reports how many rows of
 * each table went over. copy_store checks both ends, opens them, brings the source's schema up to
 * date and hands the two connections to Copy. Copy works inside the target dialect's exclusive
 * section: it refuses a schema that already holds relations, builds the tables and the migration
 * ledger, then streams the rows table by table, with a single commit at the end. The table list
 * drives that loop, giving each table's statements, its column types and the Copied member that
 * receives its count.
 */
#include "tovik/copy.hpp"

#include "store/migrations.hpp"
#include "store/postgres.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"
#include "tovik/address.hpp"
#include "tovik/waits.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <variant>
#include <vector>

namespace tovik {

namespace {

using Field = std::variant<std::string, std::int64_t>;

// A table of the schema: its columns, which of them are integers, and the
// statements that read and write it. In the order foreign keys allow.
struct Table {
    std::string_view name;
    std::string_view select;
    std::string_view insert;
    std::size_t columns;
    unsigned integers;  // bit i: column i is an integer
    // The member of Copied that takes this table's row count, so one loop can fill the whole
    // result.
    std::size_t Copied::*count;
};

// In each entry the select list, the column count, the integer bits and the insert's placeholders
// must agree by position, since values are passed on by index alone.
constexpr Table tables[] = {
    {"accounts", "SELECT id,username,display_name,password_hash FROM accounts",
     "INSERT INTO accounts(id,username,display_name,password_hash) VALUES ($1,$2,$3,$4)", 4, 0,
     &Copied::accounts},
    {"workspaces", "SELECT id,name,shortcuts FROM workspaces",
     "INSERT INTO workspaces(id,name,shortcuts) VALUES ($1,$2,$3)", 3, 0, &Copied::workspaces},
    {"memberships", "SELECT account_id,workspace_id,role,preferred FROM memberships",
     "INSERT INTO memberships(account_id,workspace_id,role,preferred) VALUES ($1,$2,$3,$4)", 4,
     0b1000, &Copied::memberships},
    {"sessions", "SELECT digest,account_id,workspace_id,expires_at FROM sessions",
     "INSERT INTO sessions(digest,account_id,workspace_id,expires_at) VALUES ($1,$2,$3,$4)", 4,
     0b1000, &Copied::sessions},
    {"activity", "SELECT id,workspace_id,event,created_at FROM activity",
     "INSERT INTO activity(id,workspace_id,event,created_at) VALUES ($1,$2,$3,$4)", 4, 0b1000,
     &Copied::activity},
};

// Binds three values or else four, the only widths in the table list. A table of another width
// needs its own branch here: a fifth value would be left out, and a shorter row would be read past
// its end.
std::expected<void, Failure> insert(store::Connection& c, std::string_view sql,
                                    const std::vector<Field>& row) {
    auto bound = [](const Field& f) -> store::Value {
        if (auto* text = std::get_if<std::string>(&f)) return store::Value(*text);
        return store::Value(std::get<std::int64_t>(f));
    };
    std::expected<std::int64_t, Failure> done;
    if (row.size() == 3)
        done = c.run(sql, bound(row[0]), bound(row[1]), bound(row[2]));
    else
        done = c.run(sql, bound(row[0]), bound(row[1]), bound(row[2]), bound(row[3]));
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// A failure with its cause after `context`.
std::unexpected<Failure> fail(std::string why) {
    return std::unexpected(Failure{Error::internal, std::move(why)});
}
// Only the cause is carried over; the code becomes `internal` whatever it was before.
std::unexpected<Failure> fail(std::string_view context, const Failure& failed) {
    return fail(std::string(context) + failed.cause);
}

class Copy {
  public:
    Copy(store::Connection& from, store::Connection& to) : from_(from), to_(to) {}

    // Kept apart from a server starting on the target, as its migrations
    // would be. Once committed, the copy stands even if the lock's release
    // then fails (the connection's end releases it).
    std::expected<Copied, Failure> operator()() {
        // Carries the result out of the callback, which can return only success or failure. Still
        // empty afterwards, it means the callback never ran, so the error to report is the one
        // from `exclusive` itself.
        std::optional<std::expected<Copied, Failure>> copied;
        auto done = to_.dialect().exclusive(to_, [&]() -> std::expected<void, Failure> {
            copied = locked();
            if (!*copied) return std::unexpected(copied->error());
            return {};
        });
        if (copied) return std::move(*copied);
        return std::unexpected(std::move(done.error()));
    }

  private:
    // Under the lock that a server starting on the target would take.
    std::expected<Copied, Failure> locked() {
        // Starts at -1 so that, should no row arrive, the check below refuses the target instead
        // of taking it for empty.
        std::int64_t found = -1;
        // Counts tables, partitioned tables, views, materialized views, sequences and foreign
        // tables in the current schema alone; relations in other schemas don't matter.
        if (auto counted =
                to_.one("SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n "
                        "ON n.oid=c.relnamespace WHERE n.nspname=current_schema() "
                        "AND c.relkind IN ('r','p','v','m','S','f')",
                        [&](const store::Row& row) { found = row.integer(0); });
            !counted)
            return fail({}, counted.error());
        if (found != 0)
            return fail("the target database is not empty (" + std::to_string(found) +
                        " tables or other relations in its schema): copy only into a new one");

        // The source is read in one transaction: a server still running on it
        // waits for the copy, and the copy sees one state.
        auto reading = store::Transaction::begin(from_, store::Access::read);
        if (!reading) return fail({}, reading.error());
        // Schema, ledger and rows all go in under this one transaction, and every early return
        // below leaves without committing it.
        auto writing = store::Transaction::begin(to_, store::Access::bulk);
        if (!writing) return fail({}, writing.error());
        if (auto schema = this->schema(); !schema)
            return std::unexpected(std::move(schema.error()));
        Copied copied;
        for (const auto& table : tables) {
            auto rows = copy(table);
            if (!rows) return std::unexpected(std::move(rows.error()));
            copied.*(table.count) = *rows;
        }
        if (auto prepared = to_.dialect().prepare(to_); !prepared)
            return fail({}, prepared.error());
        if (auto done = writing->commit(); !done)
            return fail("cannot commit the copy: ", done.error());
        return copied;
    }

    // The target's schema and ledger, as its own migration run would write them.
    std::expected<void, Failure> schema() {
        // The ledger comes first because each migration adds its row to it as soon as its script
        // has succeeded.
        if (auto made = to_.script(to_.dialect().create_ledger()); !made)
            return fail({}, made.error());
        for (const auto& m : to_.dialect().migrations()) {
            const auto start = store::Clock::now();
            if (auto done = to_.script(m.script); !done)
                return fail("migration " + std::to_string(m.version) + ": ", done.error());
            // Nanoseconds: a script that took 1.5 ms is noted as 1500000.
            const std::int64_t elapsed =
                std::chrono::duration_cast<std::chrono::nanoseconds>(store::Clock::now() - start)
                    .count();
            if (auto noted = to_.run("INSERT INTO migrations(version,description,success,checksum,"
                                     "execution_time) VALUES ($1,$2,TRUE,$3,$4)",
                                     m.version, m.description, store::Bytes(m.checksum), elapsed);
                !noted)
                return fail("the ledger: ", noted.error());
        }
        return {};
    }

    std::expected<std::size_t, Failure> copy(const Table& table) {
        std::vector<Field> row(table.columns);
        // Starts as success and keeps the first insert failure, which the row callback has no
        // return value to report.
        std::expected<void, Failure> written;
        auto copied = from_.each(table.select, [&](const store::Row& r) {
            // After a failed insert the rows still to come are passed over, so the first error is
            // the one kept.
            if (!written) return;
            for (std::size_t i = 0; i < table.columns; ++i) {
                const int column = static_cast<int>(i);
                // With 0b1000 only column 3 passes this test: a session's expires_at is read as an
                // integer, its other three columns as text.
                if (table.integers & (1u << i))
                    row[i] = r.integer(column);
                else
                    row[i] = std::string(r.text(column));
            }
            // Asked after the loop so that it covers every column read; a row that failed to read
            // is not inserted.
            if (r.failed()) return;
            written = insert(to_, table.insert, row);
        });
        // The count comes from the reading side, so it is returned only once both the reads and
        // the inserts are known to have succeeded.
        if (!copied)
            return fail(std::string(table.name) + ": cannot read a row (" + copied.error().cause +
                        ")");
        if (!written) return fail(std::string(table.name) + ": ", written.error());
        return *copied;
    }

    store::Connection& from_;
    store::Connection& to_;
};

// A libpq URI or keyword=value string; never a SQLite file.
bool postgres_address(std::string_view to) {
    // The scheme is tested first, so "sqlite:a.db?mode=rwc" is refused before its equals sign
    // could make it look like a keyword=value string.
    return !to.starts_with(sqlite_scheme) && read_postgres_address(to).has_value();
}

}  // namespace

std::expected<Copied, Failure> copy_store(const std::filesystem::path& from, std::string_view to) {
    try {
        // Both arguments are checked before anything is opened; these two refusals give `invalid`,
        // while failures from here on give `internal`.
        if (!postgres_address(to))
            return std::unexpected(
                Failure{Error::invalid, "the target is not a PostgreSQL address"});
        std::error_code ec;
        if (!std::filesystem::is_regular_file(from, ec))
            return std::unexpected(
                Failure{Error::invalid, "there is no store file at the source path"});
        // Gives the path as UTF-8 whatever the platform's own narrow encoding, then copies it from
        // char8_t into plain chars.
        const std::u8string name = from.u8string();
        auto source = store::open_sqlite({name.begin(), name.end()}, busy_wait);
        if (!source) return fail("the source: ", source.error());
        // The select statements name the current schema's columns, so an older file is migrated
        // before it is read; this can change the source file.
        if (auto migrated = store::migrate(**source); !migrated)
            return fail("the source: ", migrated.error());
        auto target = store::open_postgres(std::string(to), busy_wait);
        if (!target) return fail("the target: ", target.error());
        return Copy(**source, **target)();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace tovik
