// Connections to one store, lent to one caller at a time. Safe to share
// between threads; a Lease is not.
#pragma once

#include "store/connection.hpp"
#include "tovik/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovik::store {

class Pool;

// A connection borrowed from the pool; given back when the lease ends.
class Lease {
  public:
    Lease() = default;
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { reset(); }

    Connection* operator->() const { return connection_.get(); }
    Connection& operator*() const { return *connection_; }
    explicit operator bool() const { return connection_ != nullptr; }

    // Gives the connection back now; `broken` closes it instead.
    void reset(bool broken = false);

  private:
    friend class Pool;
    Lease(Pool* pool, Permit permit, std::unique_ptr<Connection> connection)
        : pool_(pool), permit_(std::move(permit)), connection_(std::move(connection)) {}

    Pool* pool_ = nullptr;
    Permit permit_;
    std::unique_ptr<Connection> connection_;
};

struct Settings {
    std::size_t connections = 1;
    // How long a caller waits for a connection.
    Clock::duration wait = std::chrono::seconds(30);
    Clock::duration idle = std::chrono::minutes(10);
    Clock::duration lifetime = std::chrono::minutes(30);
    // Tests move time forward through this.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// Connections opened by `open` when first needed. Waiters are served
// in arrival order; a connection is closed when idle too long or too old, and
// checked with a round trip before it is handed out again.
class Pool {
  public:
    Pool(Opener open, Settings settings);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection without waiting, or an empty lease when none is free.
    std::expected<Lease, Error> try_lease();
    // Waits up to the settings' limit; `internal` when it runs out.
    boost::asio::awaitable<std::expected<Lease, Error>> lease();

    // Takes in a connection opened as `open` would (the one start-up opened
    // and migrated), as if it had been lent and given back.
    void adopt(std::unique_ptr<Connection> connection);

    // Connections opened so far (for tests of the idle and lifetime limits).
    std::size_t opened() const;

  private:
    friend class Lease;
    std::expected<Lease, Error> take(Permit permit);
    void give_back(std::unique_ptr<Connection> connection, bool broken);

    const Opener open_;
    const Settings settings_;
    Semaphore gate_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t opened_ = 0;
};

}  // namespace tovik::store
