// One store transaction on a leased connection. Not safe to share between
// threads.
#pragma once

#include "store/pool.hpp"

#include <expected>

namespace tovik::store {

// One transaction on a leased connection: "BEGIN" when made, "ROLLBACK" unless
// committed. A connection whose rollback fails is closed, not reused.
class Transaction {
  public:
    static std::expected<Transaction, Error> begin(Lease lease);
    Transaction(Transaction&& other) noexcept = default;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    std::expected<void, Error> commit();
    Connection& operator*() const { return *lease_; }
    Connection* operator->() const { return &*lease_; }

  private:
    explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
    Lease lease_;
};

}  // namespace tovik::store
