// The async runtime of tovik-server. Connections live on a few threads, each
// running its own io_context, so that a connection's handlers never hop threads.
// Store work (every Core::execute) runs on a separate context with two threads:
// SQLite may hold one of them in its busy wait for seconds, and the other keeps
// serving the store pool's waiters and their deadlines meanwhile; the page and
// the connections never wait behind the store.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tovik::server {

class Runtime {
  public:
    static constexpr unsigned store_threads = 2;  // the pool's one connection, plus one

    explicit Runtime(unsigned threads) : store_(store_threads) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            auto& context = contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
            guards_.emplace_back(context->get_executor());
        }
        guards_.emplace_back(store_.get_executor());
        for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
        for (unsigned i = 0; i < store_threads; ++i)
            threads_.emplace_back([this] { store_.run(); });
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

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    boost::asio::io_context store_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tovik::server
