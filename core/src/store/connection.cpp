/*
 * Builds transaction control and batches on run and execute, handing the first failure to the
 * caller. run_all neither begins nor rolls back a transaction, so the effects of queries that ran
 * before a failure are left to its caller.
 */
#include "store/connection.hpp"

namespace tovik::store {

std::expected<void, Failure> Connection::begin(Access access) {
    if (auto done = run(dialect().begin(access)); !done)
        return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<void, Failure> Connection::rollback() {
    if (auto done = run("ROLLBACK"); !done) return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<void, Failure> Connection::commit() {
    if (auto done = run("COMMIT"); !done) return std::unexpected(std::move(done.error()));
    return {};
}

Failure Connection::no_row(std::string_view sql) {
    return {Error::internal, "no row from \"" + std::string(sql.substr(0, 200)) + "\""};
}

std::expected<void, Failure> Connection::run_all(const Batch& batch) {
    for (const auto& q : batch.queries()) {
        auto rows = execute(q.sql, q.values, &q.row, q.want);
        if (!rows) return std::unexpected(std::move(rows.error()));
        // With q.rows set, any count is accepted and stored; without it, 0 or 2 rows end the batch
        // through no_row.
        if (q.rows)
            *q.rows = static_cast<std::size_t>(*rows);
        else if (*rows != 1)
            return std::unexpected(no_row(q.sql));
    }
    return {};
}

}  // namespace tovik::store
