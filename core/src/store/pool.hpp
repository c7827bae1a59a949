// Connections to one store, lent to one caller at a time. Safe to share
// between threads; a Lease is not.
#pragma once

#include "store/connection.hpp"
#include "tovik/semaphore.hpp"
#include "tovik/waits.hpp"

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

struct PoolSettings {
    std::size_t connections = 1;
    // How long a caller waits for a connection.
    Clock::duration wait = pool_wait;
    Clock::duration idle = std::chrono::minutes(10);
    Clock::duration lifetime = std::chrono::minutes(30);
    // A connection given back this recently is lent again without a check.
    Clock::duration fresh{};
    // Whether a caller for whom no connection can be opened waits in line
    // for one given back (else it fails at once). After a failure to open,
    // the next attempt waits this long,
    // twice as long after each further failure, up to `retry_most` (and at
    // most a quarter of `wait`).
    Clock::duration retry_first = std::chrono::milliseconds(100);
    Clock::duration retry_most = std::chrono::seconds(2);
    bool retry_opening = false;
    // Tests move time forward through this.
    std::function<Clock::time_point()> clock = [] { return Clock::now(); };
};

// Connections opened by `open` when first needed. Waiters are served
// in arrival order; a connection is closed when idle too long or too old, and
// checked with a round trip before it is handed out again unless it was given
// back just now. When a connection cannot be opened (the database is full or
// away), the callers wait in line for one that is given back, and the next
// attempt to open one comes after a growing pause.
class Pool {
  public:
    Pool(Opener open, PoolSettings settings);
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection without waiting, or an empty lease when none is free.
    // The lease's statements give up at `deadline` (by default the settings'
    // wait from now).
    std::expected<Lease, Error> try_lease();
    std::expected<Lease, Error> try_lease(Clock::time_point deadline);
    // Waits up to the settings' limit, or up to `deadline`; `internal` when
    // it runs out.
    boost::asio::awaitable<std::expected<Lease, Error>> lease();
    boost::asio::awaitable<std::expected<Lease, Error>> lease(Clock::time_point deadline);

    // How long a caller waits for a connection.
    Clock::duration wait() const { return settings_.wait; }

    // Takes in a connection opened as `open` would (the one start-up opened
    // and migrated), as if it had been lent and given back.
    void adopt(std::unique_ptr<Connection> connection);

    // Connections opened so far (for tests of the idle and lifetime limits).
    std::size_t opened() const;

    // Callers in line for a connection.
    std::size_t waiting() const { return gate_.waiting(); }

  private:
    friend class Lease;
    // What a permit's holder got: a lease or a failure (in `out`), or none
    // yet because no connection could be opened: the permit was then kept
    // back (`again`: wait in line once more) or, the last one in use, is
    // still the caller's (`later`: try again once the pause is over).
    enum class Taken { lease, again, later };
    Taken take(Permit& permit, Clock::time_point deadline, std::expected<Lease, Error>& out);
    void give_back(std::unique_ptr<Connection> connection, bool broken);
    // A permit kept back after a failed open goes back in line once the pause
    // is over.
    void restore(Clock::time_point now);

    const Opener open_;
    const PoolSettings settings_;
    Semaphore gate_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t opened_ = 0;
    // Permits kept back while connections cannot be opened; the next attempt
    // is not before `retry_at_`.
    std::vector<Permit> kept_;
    Clock::time_point retry_at_;
    Clock::duration pause_{};
};

}  // namespace tovik::store
