#include "tovik/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace tovik {

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines run on a thread of their own: a waiter whose thread is blocked (by
// SQLite's busy wait, say) still leaves the line when its time is up, and is
// answered as soon as its executor runs again. Lives for the whole process.
asio::io_context& deadlines() {
    static asio::io_context* const context = [] {
        auto* c = new asio::io_context(1);
        std::thread([c] {
            auto work = asio::make_work_guard(*c);
            c->run();
        }).detach();
        return c;
    }();
    return *context;
}

}  // namespace

struct Semaphore::Waiter {
    // Built in place: Boost 1.81's any_completion_handler move assignment wraps
    // the handler in itself without end, so it is only ever move-constructed.
    // The executor counts as outstanding work while the waiter waits, as for any
    // asynchronous operation: its context must not run dry under a queued waiter.
    Waiter(Handler h, asio::any_io_executor e)
        : handler(std::move(h)),
          executor(asio::prefer(std::move(e), asio::execution::outstanding_work.tracked)) {}

    // Only the deadline thread touches the timer once it waits.
    void stop_timer() {
        if (timer) asio::post(deadlines(), [timer = timer] { timer->cancel(); });
    }

    Handler handler;
    asio::any_io_executor executor;
    std::optional<Clock::time_point> deadline;
    std::shared_ptr<asio::steady_timer> timer;
    // Whoever flips this first (a release, the deadline or a cancellation) owns
    // the completion; the others leave the waiter alone.
    std::atomic<bool> settled{false};
};

Permit& Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void Permit::release() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->release();
}

asio::awaitable<Permit> Semaphore::acquire(std::optional<Duration> timeout) {
    if (auto permit = try_acquire()) co_return permit;
    auto [ec] = co_await async_wait(timeout, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Permit{};
    co_return Permit{this};
}

Permit Semaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !queue_.empty()) return Permit{};
    --available_;
    return Permit{this};
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void Semaphore::start(Handler handler, asio::any_io_executor executor,
                      std::optional<Duration> timeout) {
    auto waiter = std::make_shared<Waiter>(std::move(handler), std::move(executor));
    std::lock_guard lock(mutex_);
    if (available_ > 0 && queue_.empty()) {
        --available_;
        waiter->settled = true;
        complete(waiter, {});
        return;
    }
    // Everything is wired up under the lock: once queued, a release on another
    // thread may take the handler away at any moment.
    auto slot = asio::get_associated_cancellation_slot(waiter->handler);
    if (slot.is_connected()) {
        slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) abandon(w, asio::error::operation_aborted);
        });
    }
    if (timeout) {
        waiter->deadline = Clock::now() + *timeout;
        waiter->timer = std::make_shared<asio::steady_timer>(deadlines(), *waiter->deadline);
        waiter->timer->async_wait(
            [this, weak = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
                if (ec) return;  // cancelled: the waiter got its permit
                if (auto w = weak.lock()) abandon(w, asio::error::timed_out);
            });
    }
    queue_.push_back(std::move(waiter));
}

void Semaphore::abandon(const std::shared_ptr<Waiter>& waiter, boost::system::error_code why) {
    if (waiter->settled.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);
        std::erase(queue_, waiter);
    }
    if (why != asio::error::timed_out) waiter->stop_timer();
    complete(waiter, why);
}

void Semaphore::release() {
    std::shared_ptr<Waiter> next;
    std::vector<std::shared_ptr<Waiter>> late;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        while (!queue_.empty()) {
            auto candidate = std::move(queue_.front());
            queue_.pop_front();
            if (candidate->settled.exchange(true)) continue;
            // Its deadline may have passed before its timer ran: it is told so,
            // never served late.
            if (candidate->deadline && *candidate->deadline <= now) {
                late.push_back(std::move(candidate));
                continue;
            }
            next = std::move(candidate);
            break;
        }
        if (!next) ++available_;
    }
    for (auto& waiter : late) {
        waiter->stop_timer();
        complete(waiter, asio::error::timed_out);
    }
    if (!next) return;
    next->stop_timer();
    complete(next, {});
}

void Semaphore::complete(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec) {
    auto handler = std::move(waiter->handler);
    asio::post(waiter->executor,
               [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace tovik
