// The server's one exception boundary. Every piece of asynchronous work it
// starts (the accept loop, the stop, each connection) completes here, and every
// callback it hands to Asio runs through here, so nothing thrown is dropped
// unseen or reaches a thread's loop. The policy: the cause goes to the log as an
// error, the work it belonged to ends (a connection closes, its requests having
// been answered or not), and the process goes on; `then`, when given, runs
// after (the accept loop uses it to stop the server rather than go deaf).
// A Boundary may be copied to any thread; it never throws.
#pragma once

#include "log.hpp"

#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace tovik::server {

// The text of what `error` holds.
inline std::string cause_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

class Boundary {
  public:
    // `what` names the work in the log line: "the connection from 127.0.0.1".
    Boundary(const Log& log, std::string what, std::function<void()> then = {})
        : log_(&log), what_(std::move(what)), then_(std::move(then)) {}

    // As a co_spawn completion.
    void operator()(std::exception_ptr error) const noexcept {
        if (!error) return;
        try {
            log_->error(what_ + " ended: " + cause_of(error));
            if (then_) then_();
        } catch (...) {
        }
    }

    // Runs `callback` inside the boundary.
    template <typename F>
    void run(F&& callback) const noexcept {
        try {
            std::forward<F>(callback)();
        } catch (...) {
            (*this)(std::current_exception());
        }
    }

  private:
    const Log* log_;
    std::string what_;
    std::function<void()> then_;
};

}  // namespace tovik::server
