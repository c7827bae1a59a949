// One store transaction: the one way a transaction begins, commits and rolls
// back, on either store. Not safe to share between threads.
#pragma once

#include "store/pool.hpp"

#include <expected>

namespace tovik::store {

// One transaction, begun when made, rolled back unless committed. On a leased
// connection the lease ends with it, and a connection whose rollback fails is
// closed, not reused; on a connection the caller holds (opening a store,
// copying one) the connection stays the caller's.
class Transaction {
  public:
    static std::expected<Transaction, Failure> begin(Lease lease, Access access);
    static std::expected<Transaction, Failure> begin(Connection& connection, Access access);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    // Ends it with its changes; a failed commit rolls back.
    std::expected<void, Failure> commit();
    // Ends it now without them.
    std::expected<void, Failure> rollback();

    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

  private:
    Transaction(Lease lease, Connection* connection)
        : lease_(std::move(lease)), connection_(connection) {}
    Lease lease_;                       // empty on a connection the caller holds
    Connection* connection_ = nullptr;  // null once ended
};

}  // namespace tovik::store
