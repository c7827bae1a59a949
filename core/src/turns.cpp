#include "tovik/turns.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>

namespace asio = boost::asio;

namespace tovik {

namespace {

// A view of this many workspaces or more is written after a turn of others.
constexpr std::size_t long_view = 64;

}  // namespace

// Account keys begin with 'a', token keys with 't': a cookie that holds an
// account's name is still only a token, and queues in a lane of its own.
std::string LaneKeys::lane(std::string_view token) const {
    std::string key;
    {
        std::lock_guard lock(mutex_);
        if (auto it = accounts_.find(token); it != accounts_.end()) {
            key.reserve(1 + it->second.size());
            key += 'a';
            key += it->second;
            return key;
        }
    }
    key.reserve(1 + token.size());
    key += 't';
    key += token;
    return key;
}

void LaneKeys::learn(std::string_view before, std::string_view after, const Outcome& outcome) {
    const bool ended = before != after || (outcome && !*outcome) ||
                       (!outcome && outcome.error() == Error::unauthorized);
    const bool names = outcome && *outcome && !after.empty();
    if (!names && (!ended || before.empty())) return;
    std::lock_guard lock(mutex_);
    if (ended && !before.empty())
        if (auto it = accounts_.find(before); it != accounts_.end()) accounts_.erase(it);
    if (!names || accounts_.contains(after)) return;  // it never changes
    // Full: one arbitrary token goes back to a lane of its own until its next answer.
    if (accounts_.size() >= most_) accounts_.erase(accounts_.begin());
    accounts_.emplace(std::string(after), (*outcome)->username);
}

// One handed-in action; it lives in the frame of the waiting `execute`.
struct Turns::Job {
    std::string* slot;
    Action action;
    std::string_view client;
    Deadline deadline;
    Finish finish;
    Outcome outcome = std::unexpected(Error::internal);
    // Emplaced, never assigned: Boost 1.81's any_completion_handler move
    // assignment wraps the handler in itself.
    std::optional<asio::any_completion_handler<void()>> done{};
    asio::any_io_executor executor{};  // the waiter's, counted as work while it waits
};

// The first caller to find the queue empty starts a drain, which runs the queue
// back to back and hands each outcome to its waiter by a post. Passing the turn
// thus costs no thread wake-up on the drain's path, which a lock handed from
// waiter to waiter would (one per action).
asio::awaitable<Outcome> Turns::execute(std::string& slot, Action action, std::string_view client,
                                        Deadline deadline, Finish finish,
                                        asio::any_io_executor where) {
    Job job{&slot, std::move(action), client, deadline, std::move(finish)};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &job, &where](auto handler) {
            auto own = asio::get_associated_executor(handler);
            job.executor = asio::prefer(own, asio::execution::outstanding_work.tracked);
            job.done.emplace(std::move(handler));
            bool start = false;
            {
                std::lock_guard lock(mutex_);
                queue_.push_back(&job);
                waiting_.fetch_add(1, std::memory_order_relaxed);
                start = !std::exchange(running_, true);
            }
            // The drain's frame is made where it runs, so that its memory is
            // taken and given back by one thread. On the caller's own thread
            // it starts at once: nothing the thread reads meanwhile comes
            // before it.
            if (start) {
                const bool away = where && executor_;
                asio::any_io_executor at = where ? where : executor_ ? executor_ : own;
                if (where && where == own)
                    asio::co_spawn(at, drain(away), asio::detached);
                else
                    asio::post(
                        at, [this, at, away] { asio::co_spawn(at, drain(away), asio::detached); });
            }
        },
        asio::use_awaitable);
    co_return std::move(job.outcome);
}

// Whoever waits on the last job may destroy this Turns as soon as it resumes,
// so the drain settles the queue's state before handing over that outcome and
// touches nothing of its own afterwards. A drain started `away` from the
// Turns' own executor runs one action there and hands the rest home.
asio::awaitable<void> Turns::drain(bool away) {
    while (true) {
        Job* job = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                running_ = false;
                co_return;
            }
            job = queue_.front();
            queue_.pop_front();
        }
        // The one place a throw in an action can land: it answers that
        // action and the queue goes on, or this lane would wait forever.
        try {
            if (!job->deadline || std::chrono::steady_clock::now() < *job->deadline) {
                std::string before = keys_ ? *job->slot : std::string();
                job->outcome = co_await core_.execute(*job->slot, std::move(job->action),
                                                      job->client, job->deadline);
                if (keys_) keys_->learn(before, *job->slot, job->outcome);
            }
            // A long view takes longer to write than most actions take in
            // all: others waiting on this executor go first.
            if (job->finish && job->outcome && *job->outcome &&
                (*job->outcome)->workspaces.size() >= long_view) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
            if (job->finish) job->finish(job->outcome);
        } catch (...) {
            job->outcome = std::unexpected(Error::internal);
        }
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            more = !queue_.empty();
            running_ = more;
        }
        asio::any_io_executor executor = job->executor;
        asio::post(executor, [done = std::move(*job->done)]() mutable { std::move(done)(); });
        if (!more) co_return;  // the job, and maybe this Turns, may be gone now
        if (away) {
            // The rest queued behind an action that found the store free.
            asio::post(executor_,
                       [this] { asio::co_spawn(executor_, drain(false), asio::detached); });
            co_return;
        }
        // Others on this executor, other callers' turns among them, go
        // between two actions of this caller: one that keeps its queue full
        // would otherwise run its actions back to back ahead of theirs.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

std::size_t Turns::waiting() const {
    return waiting_.load(std::memory_order_relaxed);
}

}  // namespace tovik
