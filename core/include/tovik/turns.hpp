// Turns: one caller's actions, run one at a time in the order they were handed
// in. Both hosts keep one per session token: the desktop for its single slot,
// the server for each browser's cookie. A Turns may be shared between threads.
#pragma once

#include "tovik/core.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

class Turns {
  public:
    // The actions run on `executor`; without one, on the executor of the call
    // that finds no action queued.
    explicit Turns(Core core, boost::asio::any_io_executor executor = {})
        : core_(std::move(core)), executor_(std::move(executor)) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Called with the outcome where the action ran, before the caller resumes:
    // what is built from the outcome there (a response's text, say) lets its
    // memory be freed by the thread that allocated it.
    // A callable of a pointer or two is held without allocating.
    using Finish = std::function<void(Outcome& outcome)>;

    // Runs `Core::execute(slot, action, client, deadline)` once every action handed in
    // before has finished, then `finish` on the same thread, and completes on
    // the caller's executor. An action whose turn comes after `deadline` is not
    // run and gives `internal`, as a wait for the store that ran out; so does
    // one whose execute or finish throws, and the actions after it still run.
    // The caller keeps `slot`, `client` and what `finish` refers to alive and
    // untouched until then. A call that finds no action queued runs the
    // actions on `where` when given, in place of the Turns' own executor.
    boost::asio::awaitable<Outcome> execute(std::string& slot, Action action,
                                            std::string_view client = {}, Deadline deadline = {},
                                            Finish finish = {},
                                            boost::asio::any_io_executor where = {});

    // Actions handed in and not yet finished.
    std::size_t waiting() const;

  private:
    struct Job;
    boost::asio::awaitable<void> drain();

    const Core core_;
    boost::asio::any_io_executor executor_;
    std::mutex mutex_;
    std::vector<Job*> queue_;  // handed in, not yet started
    bool running_ = false;     // a drain owns the queue
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace tovik
