#include "store/migrations.hpp"

#include "platform/crypto.hpp"

#include <algorithm>
#include <vector>

namespace tovik::store {

std::array<unsigned char, 48> checksum(std::string_view bytes) {
    return crypto::sha384(bytes);
}

namespace {

constexpr std::string_view create_ledger =
    "CREATE TABLE IF NOT EXISTS migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

std::expected<void, Error> apply(Connection& c, const Migration& m,
                                 const std::array<unsigned char, 48>& sum) {
    if (!c.run("BEGIN")) return std::unexpected(Error::internal);
    const auto start = Clock::now();
    bool ok = c.script(m.script).has_value() &&
              c.run(
                   "INSERT INTO migrations(version,description,success,checksum,execution_time) "
                   "VALUES ($1,$2,TRUE,$3,-1)",
                   m.version, m.description, Bytes(sum))
                  .has_value() &&
              c.run("COMMIT").has_value();
    if (!ok) {
        if (c.in_transaction()) (void)c.run("ROLLBACK");
        return std::unexpected(Error::internal);
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (!c.run("UPDATE migrations SET execution_time=$1 WHERE version=$2", elapsed, m.version))
        return std::unexpected(Error::internal);
    return {};
}

}  // namespace

std::expected<void, Error> migrate(Connection& c) {
    if (!c.script(create_ledger)) return std::unexpected(Error::internal);
    auto failed = c.first("SELECT 1 FROM migrations WHERE NOT success", [](const Row&) {});
    if (!failed || *failed) return std::unexpected(Error::internal);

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
    if (!read) return std::unexpected(Error::internal);

    const auto known = migrations();
    for (const auto& a : applied) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const Migration& m) { return m.version == a.version; }))
            return std::unexpected(Error::internal);
    }
    for (const auto& m : known) {
        const auto& sum = m.checksum;
        auto it = std::find_if(applied.begin(), applied.end(),
                               [&](const Applied& a) { return a.version == m.version; });
        if (it != applied.end()) {
            if (!std::equal(it->checksum.begin(), it->checksum.end(), sum.begin(), sum.end()))
                return std::unexpected(Error::internal);
            continue;
        }
        if (auto done = apply(c, m, sum); !done) return done;
    }
    return {};
}

}  // namespace tovik::store
