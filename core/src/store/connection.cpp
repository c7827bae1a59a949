#include "store/connection.hpp"

namespace tovik::store {

std::expected<void, Error> Connection::begin(std::string_view text) {
    if (auto done = run(text); !done) return std::unexpected(done.error());
    return {};
}

std::expected<void, Error> Connection::rollback() {
    if (auto done = run("ROLLBACK"); !done) return std::unexpected(done.error());
    return {};
}

std::expected<void, Error> Connection::commit() {
    if (auto done = run("COMMIT"); !done) return std::unexpected(done.error());
    return {};
}

std::expected<void, Error> Connection::run_all(const Batch& batch) {
    for (const auto& q : batch.queries()) {
        auto rows = execute(q.sql, q.values, &q.row, q.want);
        if (!rows) return std::unexpected(rows.error());
        if (q.rows)
            *q.rows = static_cast<std::size_t>(*rows);
        else if (*rows != 1)
            return std::unexpected(Error::internal);
    }
    return {};
}

}  // namespace tovik::store
