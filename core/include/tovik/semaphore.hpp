// An asynchronous counting semaphore: waiters are served strictly in arrival
// order, optionally with a deadline, and can be cancelled. It serves as the
// password gate (2 permits) and the store pool's wait (1); one token's actions
// take their turns through tovik::Turns instead.
// A Semaphore may be shared between threads; a Permit belongs to one owner.
// Deadlines run on a thread of their own, so a waiter leaves the line on time
// even while its own executor is blocked.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tovik {

class Semaphore;

// One permit of a Semaphore, given back when released or destroyed. An empty
// Permit means the wait ended without one (deadline passed or cancelled).
class Permit {
  public:
    Permit() = default;
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void release();

  private:
    friend class Semaphore;
    explicit Permit(Semaphore* owner) : owner_(owner) {}
    Semaphore* owner_ = nullptr;
};

class Semaphore {
  public:
    using Duration = std::chrono::steady_clock::duration;

    explicit Semaphore(std::size_t permits) : available_(permits) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits in line for a permit. Empty if the awaiting coroutine is cancelled
    // or `timeout` passes first. Must outlive every Permit it gives.
    boost::asio::awaitable<Permit> acquire(std::optional<Duration> timeout = std::nullopt);

    // A permit at once, or an empty one when none is free or others are waiting.
    Permit try_acquire();

    std::size_t available() const;
    std::size_t waiting() const;

    // Completion-token form of the wait: the handler gets no error when it was
    // handed a permit (which it then owns and must give back with `release`).
    template <typename Token>
    auto async_wait(std::optional<Duration> timeout, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler, std::optional<Duration> t) {
                // Completions go to the handler's own executor, as a post.
                boost::asio::any_io_executor executor =
                    boost::asio::get_associated_executor(handler, boost::asio::system_executor());
                start(std::move(handler), std::move(executor), t);
            },
            token, timeout);
    }

    void release();

  private:
    struct Waiter;
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    void start(Handler handler, boost::asio::any_io_executor executor,
               std::optional<Duration> timeout);
    void abandon(const std::shared_ptr<Waiter>& waiter, boost::system::error_code why);
    static void complete(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec);

    mutable std::mutex mutex_;
    std::size_t available_;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tovik
