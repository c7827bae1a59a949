// The async runtime of tovik-server: a pool of threads, each running its own
// io_context. A connection lives on one of them for its whole life, so its
// handlers never hop threads; only work that crosses between connections does.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace tovik::server {

class Runtime {
  public:
    explicit Runtime(unsigned threads) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            auto& context = contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
            guards_.emplace_back(context->get_executor());
        }
        for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
    }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime() {
        stop();
        join();
    }

    boost::asio::io_context& main() { return *contexts_.front(); }
    // The contexts in turn, for spreading connections.
    boost::asio::io_context& next() {
        return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
    }
    void stop() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
    }
    void join() {
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

  private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace tovik::server
