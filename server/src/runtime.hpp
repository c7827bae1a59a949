// The async runtime of tovik-server. Connections live on a few threads, each
// running its own io_context, so that a connection's handlers never hop threads.
// Store work (Core::execute) runs on threads of its own, one per connection
// of the store's pool, unless the server runs it where its request was read
// (SQLite's, while the store is free: ServerSettings::store_here). A SQLite store
// has one connection, so one thread running actions back to back never makes
// one wait for another's lease; a PostgreSQL action blocks its thread while the database works, so
// the pool's connections are all busy only with as many threads. When the store
// holds those threads, the page and the connections go on undisturbed.
// Whatever refers to the work still queued when the runtime stops (a server
// and its connections' coroutines) must outlive `end`, which destroys that
// work; the Server calls it before it goes.
// A Runtime may be shared between threads; it is made, stopped and ended on
// one that is not its own.
#pragma once

#include "boundary.hpp"
#include "log.hpp"
#include "tovik/auth.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#ifdef __linux__
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tovik::server {

class Runtime {
    // An io_context whose queued work can be destroyed while what it refers to
    // is still there, not only when the context itself goes.
    class Context : public boost::asio::io_context {
      public:
        using io_context::io_context;
        void discard() { shutdown(); }
    };

  public:
    // `threads` connection threads; `store_threads` for the store, as many as
    // its pool has connections.
    explicit Runtime(unsigned threads, Log log = {}, unsigned store_threads = 1)
        : log_(std::move(log)), store_(static_cast<int>(std::max(1u, store_threads))) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            auto& context = contexts_.emplace_back(std::make_unique<Context>(1));
            guards_.emplace_back(context->get_executor());
        }
        guards_.emplace_back(store_.get_executor());
        for (auto& context : contexts_)
            threads_.emplace_back([this, &io = *context, n = threads_.size()] {
                name("tovik-io-" + std::to_string(n));
                run_blocking(io, Boundary(log_, "a handler on tovik-io-" + std::to_string(n)));
            });
        for (unsigned i = 0; i < std::max(1u, store_threads); ++i)
            threads_.emplace_back([this, label = store_threads > 1
                                                     ? "tovik-store-" + std::to_string(i)
                                                     : std::string("tovik-store")] {
                name(label);
                Boundary boundary(log_, "a handler on " + label);
                while (!store_.stopped()) boundary.run([&] { store_.run(); });
            });
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        stop();
        join();
    }

    boost::asio::io_context& main() { return *contexts_.front(); }
    // The connection contexts in turn.
    boost::asio::io_context& next() {
        return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
    }
    boost::asio::io_context& store() { return store_; }

    void stop() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        store_.stop();
    }
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    // Stops, joins, and destroys every handler and coroutine frame still
    // queued or waiting on the contexts, as their destruction would: whatever
    // those frames refer to is touched now, while it is still alive. The
    // contexts take no more work afterwards.
    void end() {
        stop();
        join();
        // A password computation may still post its answer to a context.
        auth::settle(std::chrono::seconds(10));
        for (auto& context : contexts_) context->discard();
        store_.discard();
    }

  private:
    // Shown by top -H, perf and gdb: the store threads are the ones to watch.
    static void name(const std::string& text) {
#ifdef __linux__
        pthread_setname_np(pthread_self(), text.substr(0, 15).c_str());
#else
        (void)text;
#endif
    }

    // Runs `io` on this thread, blocked in the reactor whenever nothing is
    // ready: an idle server costs nothing. A handler that throws (a library's
    // operation failing inside its own completion) ends with the operation it
    // belonged to, never the thread: the boundary logs it and the context goes
    // on with the other connections' handlers.
    static void run_blocking(boost::asio::io_context& io, const Boundary& boundary) {
        while (!io.stopped()) boundary.run([&] { io.run(); });
    }

    Log log_;
    std::vector<std::unique_ptr<Context>> contexts_;
    Context store_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tovik::server
