// One store transaction on a leased connection. Not safe to share between
// threads.
#pragma once

#include "store/pool.hpp"

#include <expected>

namespace tovik::store {

// What a transaction will do; each dialect says how it begins. SQLite calls
// the busy handler when a lock is first taken, but not when a reader's lock
// must become a writer's (waiting there could deadlock two readers): it
// answers busy at once. So work that will write takes the write lock as it
// begins, where the busy timeout covers the wait.
enum class Access {
    read,
    write,
};

// One transaction on a leased connection: begun when made, "ROLLBACK" unless
// committed. A connection whose rollback fails is closed, not reused.
class Transaction {
  public:
    static std::expected<Transaction, Error> begin(Lease lease, Access access);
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
