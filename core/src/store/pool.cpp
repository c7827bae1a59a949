/*
 * Lends a bounded number of store connections, one permit of the gate for each lease. A caller
 * first gets a permit, then `take` hands it an idle connection or opens a new one; ending the
 * lease returns the connection and then the permit. When opening fails and retries are on, callers
 * share one growing pause, and spare permits are set aside in `kept_` until it ends. The mutex
 * guards the idle list, the kept permits and the retry state, and is not held while a connection
 * is opened or probed.
 */
#include "store/pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tovik::store {

namespace asio = boost::asio;

// The lease already held goes back first. Without the self check, assigning a lease to itself
// would give its own connection away.
Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        pool_ = std::exchange(other.pool_, nullptr);
        permit_ = std::move(other.permit_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

// A second call gives nothing back, as the first left `connection_` null; `pool_` is touched only
// while there is a connection.
void Lease::reset(bool broken) {
    // The connection goes back before the permit, so the next holder finds it.
    if (connection_) pool_->give_back(std::move(connection_), broken);
    permit_.release();
    pool_ = nullptr;
}

// `gate_` reads the member, since the parameter has been moved from; `settings_` must therefore be
// declared before `gate_`.
Pool::Pool(Opener open, PoolSettings settings)
    : open_(std::move(open)), settings_(std::move(settings)), gate_(settings_.connections) {}

// Counts openings and adoptions over time; connections dropped later are not subtracted.
std::size_t Pool::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::expected<Lease, Error> Pool::try_lease() {
    return try_lease(Clock::now() + settings_.wait);
}

// An empty lease is not an error: it says that nothing can be had without waiting. An error comes
// back only when opening failed and retries are off.
std::expected<Lease, Error> Pool::try_lease(Clock::time_point deadline) {
    Permit permit = gate_.try_acquire();
    if (!permit) return Lease{};
    std::expected<Lease, Error> out;
    // Without a connection to be had now, the caller waits in line.
    if (take(permit, deadline, out) != Taken::lease) return Lease{};
    return out;
}

asio::awaitable<std::expected<Lease, Error>> Pool::lease() {
    return lease(Clock::now() + settings_.wait);
}

asio::awaitable<std::expected<Lease, Error>> Pool::lease(Clock::time_point deadline) {
    Permit permit;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) co_return std::unexpected(Error::internal);
        // After `again` the permit has moved into `kept_`, so the caller queues anew; after
        // `later` it still holds its permit and skips the queue.
        if (!permit) permit = co_await gate_.acquire(deadline - now);
        if (!permit) co_return std::unexpected(Error::internal);
        std::expected<Lease, Error> out;
        switch (take(permit, deadline, out)) {
            case Taken::lease:
                co_return out;
            case Taken::again:
                break;
            case Taken::later: {
                Clock::time_point until;
                {
                    std::lock_guard lock(mutex_);
                    // If the deadline comes first, the check at the top of the loop ends the wait
                    // with `internal`.
                    until = std::min(retry_at_, deadline);
                }
                asio::steady_timer pause(co_await asio::this_coro::executor, until);
                auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return std::unexpected(Error::internal);
                break;
            }
        }
    }
}

// `lease` means that `out` is settled, with a connection or with an error. `again` means the
// permit was set aside, `later` that the caller keeps it and should sleep until `retry_at_`.
Pool::Taken Pool::take(Permit& permit, Clock::time_point deadline,
                       std::expected<Lease, Error>& out) {
    // Connection ages are measured on the settings' clock, deadlines and retry pauses on
    // `Clock::now()`; the two are not to be mixed.
    const auto now = settings_.clock();
    restore(Clock::now());
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty()) break;
            // The last one given back is lent first, so rarely needed ones age at the front and
            // are dropped when their turn comes.
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        if (now - connection->used_at >= settings_.idle ||
            now - connection->opened_at >= settings_.lifetime)
            continue;  // closed here
        connection->deadline = deadline;
        // Clears a limit that the previous borrower may have set.
        connection->locks_until = Clock::time_point::max();
        // One given back just now is taken as it is: should it have died
        // meanwhile, the caller's first statement says so.
        if (now - connection->used_at < settings_.fresh || connection->alive()) {
            // Set after the probe, which may itself have sent a statement and cleared it.
            connection->unused = true;
            out = Lease(this, std::move(permit), std::move(connection));
            return Taken::lease;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (Clock::now() < retry_at_) {
            // Pausing after a failure: in line for a connection given back.
            if (kept_.size() + 1 < settings_.connections) {
                // One permit stays out of `kept_`: with 3 connections two can be set aside, and
                // the third caller gets `later` and makes the next attempt. With 1 connection none
                // is kept.
                kept_.push_back(std::move(permit));
                return Taken::again;
            }
            return Taken::later;
        }
    }
    // Opened outside the lock, so others can give back or take meanwhile; the permit held keeps
    // the total within the limit.
    auto connection = open_(deadline);
    std::lock_guard lock(mutex_);
    if (!connection && !settings_.retry_opening) {
        out = std::unexpected(connection.error().error);
        return Taken::lease;
    }
    if (!connection) {
        // Never so long that a caller arriving as it begins waits out its
        // whole time before the next attempt.
        const auto most = std::min(settings_.retry_most, settings_.wait / 4);
        // With a first pause of 100 ms, a wait of 2 s and a large `retry_most`, the pauses run
        // 100, 200, 400, 500, 500 ms.
        pause_ = std::min(pause_ == Clock::duration{} ? settings_.retry_first : pause_ * 2, most);
        retry_at_ = Clock::now() + pause_;
        if (kept_.size() + 1 < settings_.connections) {
            kept_.push_back(std::move(permit));
            return Taken::again;
        }
        return Taken::later;
    }
    // The next failure starts again from `retry_first`.
    pause_ = {};
    ++opened_;
    (*connection)->opened_at = (*connection)->used_at = now;
    (*connection)->deadline = deadline;
    (*connection)->unused = true;
    out = Lease(this, std::move(permit), std::move(*connection));
    return Taken::lease;
}

// Frees at most one kept permit a call, once the pause is over. The caller it wakes comes through
// `take`, which calls this again, so the permits return one by one.
void Pool::restore(Clock::time_point now) {
    Permit back;
    {
        std::lock_guard lock(mutex_);
        if (kept_.empty() || now < retry_at_) return;
        back = std::move(kept_.back());
        kept_.pop_back();
    }
    // Released outside the lock: the next in line takes it and opens a
    // connection.
}

// Takes in a connection opened elsewhere, without a permit; it waits in the idle list for the next
// holder of one.
void Pool::adopt(std::unique_ptr<Connection> connection) {
    connection->opened_at = settings_.clock();
    {
        std::lock_guard lock(mutex_);
        ++opened_;
    }
    give_back(std::move(connection), false);
}

void Pool::give_back(std::unique_ptr<Connection> connection, bool broken) {
    // A connection left inside a transaction would leak it into the next action.
    if (broken || connection->broken() || connection->in_transaction()) return;
    connection->used_at = settings_.clock();
    // The finished caller's deadline must not cut short later use.
    connection->deadline = Clock::time_point::max();
    {
        std::lock_guard lock(mutex_);
        idle_.push_back(std::move(connection));
    }
    restore(Clock::now());
}

}  // namespace tovik::store
