#include "store/transaction.hpp"

namespace tovik::store {

std::expected<Transaction, Error> Transaction::begin(Lease lease, Access access) {
    if (!lease) return std::unexpected(Error::internal);
    const auto& dialect = lease->dialect();
    if (!lease->begin(access == Access::write ? dialect.begin_write : dialect.begin_read))
        return std::unexpected(Error::internal);
    return Transaction(std::move(lease));
}

Transaction::~Transaction() {
    if (!lease_) return;
    // The store may already have rolled back on its own; what counts is that no
    // transaction is left open on a connection that goes back to the pool.
    (void)lease_->rollback();
    lease_.reset(lease_->in_transaction());
}

std::expected<void, Error> Transaction::commit() {
    if (!lease_ || !lease_->commit()) return std::unexpected(Error::internal);
    lease_.reset();
    return {};
}

}  // namespace tovik::store
