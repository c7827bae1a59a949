#include "store/transaction.hpp"

#include <utility>

namespace tovik::store {

std::expected<Transaction, Failure> Transaction::begin(Lease lease, Access access) {
    if (!lease) return std::unexpected(Failure{Error::internal, "no connection to begin on"});
    if (auto begun = lease->begin(access); !begun) return std::unexpected(std::move(begun.error()));
    Connection* connection = &*lease;
    return Transaction(std::move(lease), connection);
}

std::expected<Transaction, Failure> Transaction::begin(Connection& connection, Access access) {
    if (auto begun = connection.begin(access); !begun)
        return std::unexpected(std::move(begun.error()));
    return Transaction(Lease(), &connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : lease_(std::move(other.lease_)), connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    (void)rollback();
}

std::expected<void, Failure> Transaction::rollback() {
    if (!connection_) return {};
    // The store may already have rolled back on its own; what counts is that no
    // transaction is left open on a connection that goes back to the pool.
    auto done = connection_->rollback();
    Connection* ended = std::exchange(connection_, nullptr);
    if (lease_) lease_.reset(ended->in_transaction());
    return done;
}

std::expected<void, Failure> Transaction::commit() {
    if (!connection_) return std::unexpected(Failure{Error::internal, "no transaction to commit"});
    if (auto done = connection_->commit(); !done) return done;
    connection_ = nullptr;
    lease_.reset();
    return {};
}

}  // namespace tovik::store
