/*
 * Brings a store's schema up to date against a ledger table of applied migrations. The run goes
 * through the dialect's `exclusive`: it creates the ledger, refuses a store with a failed or
 * unknown entry, then walks the program's migrations in order, comparing checksums of those
 * recorded and applying the rest. Each script commits in one transaction with its ledger row, so
 * an interrupted run can be started again and goes on from the ledger. The dialect's `prepare`
 * comes last.
 */
#include "store/migrations.hpp"

#include "platform/crypto.hpp"
#include "store/transaction.hpp"

#include <algorithm>
#include <vector>

namespace tovik::store {

std::array<unsigned char, 48> checksum(std::string_view bytes) {
    return crypto::sha384(bytes);
}

namespace {

std::string named(const Migration& m) {
    return "migration " + std::to_string(m.version) + " (" + std::string(m.description) + ")";
}

std::string differs(const Migration& m) {
    return named(m) + " in the store has a checksum that differs from this program's";
}

std::unexpected<Failure> refused(std::string cause) {
    return std::unexpected(Failure{Error::internal, std::move(cause)});
}

// The failure `failed` carries, its cause after `context`.
std::unexpected<Failure> refused(std::string_view context, const Failure& failed) {
    // Only the cause survives; the error becomes `internal` whatever `failed` held.
    return refused(std::string(context) + failed.cause);
}

std::expected<void, Failure> apply(Connection& c, const Migration& m,
                                   const std::array<unsigned char, 48>& sum) {
    auto transaction = Transaction::begin(c, Access::bulk);
    if (!transaction) return refused(named(m) + ": ", transaction.error());
    // Another process starting on the same store may have applied it since the
    // ledger was read; where this one now holds the write lock, the ledger is
    // read again.
    std::vector<unsigned char> theirs;
    // The blob is borrowed from the current row, so its bytes are copied out to outlive the
    // callback.
    auto found = c.first(
        "SELECT checksum FROM migrations WHERE version=$1",
        [&](const Row& row) {
            auto blob = row.blob(0);
            theirs.assign(blob.begin(), blob.end());
        },
        m.version);
    if (!found) return refused(named(m) + ": ", found.error());
    if (*found) {
        // The four-iterator form compares lengths too: a stored checksum that is not 48 bytes long
        // counts as different and is not read past its end.
        if (!std::equal(theirs.begin(), theirs.end(), sum.begin(), sum.end()))
            return refused(differs(m));
        return {};
    }
    // Started after the ledger is read again, so waiting for the write lock is not counted; the
    // commit is.
    const auto start = Clock::now();
    // Script, ledger row and commit each run only if the step before succeeded, so `done` keeps
    // the first failure. The -1 stands in for a duration that is not known until the commit is
    // over.
    auto done = c.script(m.script);
    if (done)
        if (auto noted =
                c.run("INSERT INTO migrations(version,description,success,checksum,execution_time) "
                      "VALUES ($1,$2,TRUE,$3,-1)",
                      m.version, m.description, Bytes(sum));
            !noted)
            done = std::unexpected(std::move(noted.error()));
    if (done) done = transaction->commit();
    if (!done) return refused(named(m) + " failed: ", done.error());
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // Runs after the commit. If it fails, this run reports failure but the migration stays
    // applied: the next run finds its row with a matching checksum and goes on, leaving the time
    // at -1.
    if (auto noted =
            c.run("UPDATE migrations SET execution_time=$1 WHERE version=$2", elapsed, m.version);
        !noted)
        return refused(named(m) + ": ", noted.error());
    return {};
}

}  // namespace

namespace {

std::expected<void, Failure> run(Connection& c) {
    if (auto made = c.script(c.dialect().create_ledger()); !made)
        return std::unexpected(std::move(made.error()));
    std::int64_t failed_version = 0;
    // Ordered, so the lowest failed version is the one named.
    auto failed = c.first("SELECT version FROM migrations WHERE NOT success ORDER BY version",
                          [&](const Row& row) { failed_version = row.integer(0); });
    if (!failed) return std::unexpected(std::move(failed.error()));
    if (*failed)
        return refused("migration " + std::to_string(failed_version) +
                       " is recorded as failed in the store");

    struct Applied {
        std::int64_t version;
        std::vector<unsigned char> checksum;
    };
    std::vector<Applied> applied;
    auto read =
        c.each("SELECT version,checksum FROM migrations ORDER BY version", [&](const Row& row) {
            auto sum = row.blob(1);
            applied.push_back({row.integer(0), {sum.begin(), sum.end()}});
        });
    if (!read) return std::unexpected(std::move(read.error()));

    const auto known = c.dialect().migrations();
    // Checked before any script runs: with 1 to 3 known and 1 to 4 in the ledger, the run stops at
    // 4 with the schema untouched.
    for (const auto& a : applied) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const Migration& m) { return m.version == a.version; }))
            return refused("the store has migration " + std::to_string(a.version) +
                           ", which this program does not know (a newer program's store?)");
    }
    // Each version is looked up by itself, not against the highest one applied: with 1 and 3 in
    // the ledger and 1 to 3 known, 2 is still applied.
    for (const auto& m : known) {
        const auto& sum = m.checksum;
        auto it = std::find_if(applied.begin(), applied.end(),
                               [&](const Applied& a) { return a.version == m.version; });
        if (it != applied.end()) {
            if (!std::equal(it->checksum.begin(), it->checksum.end(), sum.begin(), sum.end()))
                return refused(differs(m));
            continue;
        }
        if (auto done = apply(c, m, sum); !done) return done;
    }
    // Reached even when nothing was missing, so what `prepare` does must bear repeating on every
    // start.
    return c.dialect().prepare(c);
}

}  // namespace

std::expected<void, Failure> migrate(Connection& c) {
    // Several processes starting at once on one store take turns.
    return c.dialect().exclusive(c, [&c] { return run(c); });
}

}  // namespace tovik::store
