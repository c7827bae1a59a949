/*
 * Lends connections under a permit gate and keeps returned ones for reuse. Both ways to borrow get
 * a permit first, then share take, which reuses an idle connection or opens a new one. A Lease
 * holds permit and connection together, and its reset hands the connection to give_back, which
 * keeps or closes it. The mutex guards only the idle list and the opened count.
 */
#include "store/pool.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tovik::store {

Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // Must run while pool_ still names the pool that lent the held connection; the next line
        // overwrites it.
        reset();
        pool_ = std::exchange(other.pool_, nullptr);
        permit_ = std::move(other.permit_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

void Lease::reset(bool broken) {
    // The connection goes back before the permit, so the next holder finds it.
    if (connection_) pool_->give_back(std::move(connection_), broken);
    permit_.release();
    pool_ = nullptr;
}

Pool::Pool(Opener open, Settings settings)
    : open_(std::move(open)), settings_(std::move(settings)), gate_(settings_.connections) {}

std::size_t Pool::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::expected<Lease, Error> Pool::try_lease() {
    Permit permit = gate_.try_acquire();
    // No free permit counts as success with an empty lease, so callers must test the lease too.
    if (!permit) return Lease{};
    return take(std::move(permit));
}

boost::asio::awaitable<std::expected<Lease, Error>> Pool::lease() {
    Permit permit = co_await gate_.acquire(settings_.wait);
    if (!permit) co_return std::unexpected(Error::internal);
    co_return take(std::move(permit));
}

std::expected<Lease, Error> Pool::take(Permit permit) {
    const auto now = settings_.clock();
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            // The lock covers the pop alone; closing, probing and opening connections happen
            // outside it.
            std::lock_guard lock(mutex_);
            if (idle_.empty()) break;
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        // Both limits are inclusive: with idle at 10 minutes, a connection returned at 12:00 and
        // popped at 12:10 is closed.
        if (now - connection->used_at >= settings_.idle ||
            now - connection->opened_at >= settings_.lifetime)
            continue;  // closed here
        if (connection->alive()) return Lease(this, std::move(permit), std::move(connection));
    }
    auto connection = open_();
    if (!connection) return std::unexpected(connection.error().error);
    (*connection)->opened_at = (*connection)->used_at = now;
    {
        std::lock_guard lock(mutex_);
        ++opened_;
    }
    return Lease(this, std::move(permit), std::move(*connection));
}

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
    if (broken || connection->in_transaction()) return;
    connection->used_at = settings_.clock();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

}  // namespace tovik::store
