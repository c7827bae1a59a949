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

namespace asio = boost::asio;

namespace tovik {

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
            // taken and given back by one thread.
            if (start) {
                asio::any_io_executor at = where ? where : executor_ ? executor_ : own;
                asio::post(at, [this, at] { asio::co_spawn(at, drain(), asio::detached); });
            }
        },
        asio::use_awaitable);
    co_return std::move(job.outcome);
}

// Whoever waits on the last job may destroy this Turns as soon as it resumes,
// so the drain settles the queue's state before handing over that outcome and
// touches nothing of its own afterwards.
asio::awaitable<void> Turns::drain() {
    std::vector<Job*> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
        if (batch.empty()) {
            running_ = false;
            co_return;
        }
    }
    std::vector<Job*> next;
    while (true) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            Job* job = batch[i];
            // The one place a throw in an action can land: it answers that
            // action and the queue goes on, or this lane would wait forever.
            try {
                if (!job->deadline || std::chrono::steady_clock::now() < *job->deadline)
                    job->outcome = co_await core_.execute(*job->slot, std::move(job->action),
                                                          job->client, job->deadline);
                if (job->finish) job->finish(job->outcome);
            } catch (...) {
                job->outcome = std::unexpected(Error::internal);
            }
            waiting_.fetch_sub(1, std::memory_order_relaxed);
            bool more = i + 1 < batch.size();
            if (!more) {
                std::lock_guard lock(mutex_);
                next.swap(queue_);
                more = !next.empty();
                running_ = more;
            }
            asio::any_io_executor executor = job->executor;
            asio::post(executor, [done = std::move(*job->done)]() mutable { std::move(done)(); });
            if (!more) co_return;  // the job, and maybe this Turns, may be gone now
            // Others on this executor, other callers' turns among them, go
            // between two actions of this caller: one that keeps its queue full
            // would otherwise run its actions back to back ahead of theirs.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        batch.swap(next);
        next.clear();
    }
}

std::size_t Turns::waiting() const {
    return waiting_.load(std::memory_order_relaxed);
}

}  // namespace tovik
