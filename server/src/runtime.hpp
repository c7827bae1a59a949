// The async runtime of tovik-server: a pool of threads, each running its own
// io_context. A connection lives on one of them for its whole life, so its
// handlers never hop threads. A few more threads run the token lanes, so that a
// busy lane neither waits behind connections nor holds them up.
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
    Runtime(unsigned threads, unsigned lane_threads) : connection_count_(std::max(1u, threads)) {
        for (unsigned i = 0; i < connection_count_ + std::max(1u, lane_threads); ++i) {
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
    // The connection contexts in turn.
    boost::asio::io_context& next() {
        return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % connection_count_];
    }
    // The lane contexts in turn.
    boost::asio::io_context& next_lane() {
        std::size_t lanes = contexts_.size() - connection_count_;
        return *contexts_[connection_count_ +
                          next_lane_.fetch_add(1, std::memory_order_relaxed) % lanes];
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
    std::size_t connection_count_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> next_lane_{0};
};

}  // namespace tovik::server
