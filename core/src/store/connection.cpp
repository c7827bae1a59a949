#include "store/connection.hpp"

namespace tovik::store {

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
