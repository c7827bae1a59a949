// Measures how many `current` actions Core::execute gets through per second, in
// process, one after another. With SESSIONS > 1 as many accounts are signed in
// and the actions take their tokens in turn, as the server's load does with a
// session per connection: the same rows are read, not one account's hot pages.
// With WORKSPACES > 1 each account belongs to that many (the bound is 1,000):
// the heavy account's view, as bench/server/fair loads it.
//
//   tovik-bench-execute [SECONDS] [SESSIONS] [WORKSPACES]
#include "tovik/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<std::expected<double, std::string>> measure(std::filesystem::path path,
                                                            std::chrono::seconds duration,
                                                            std::size_t sessions,
                                                            std::size_t workspaces) {
    auto core = co_await tovik::Core::local(path);
    if (!core) co_return std::unexpected("cannot open the store");
    std::vector<std::string> slots(sessions);
    for (std::size_t i = 0; i < sessions; ++i) {
        std::string n = std::to_string(i);
        // Named, not a temporary inside co_await: g++ 12 destroys those twice.
        tovik::Action signup = tovik::action::Register{"bench" + n, "correct horse battery staple",
                                                       "Bench " + n, "Home"};
        // Each sign-up from a client of its own, as the throttle counts per client.
        auto registered = co_await core->execute(slots[i], std::move(signup), "bench-" + n);
        if (!registered || !*registered) co_return std::unexpected("cannot register");
        for (std::size_t w = 1; w < workspaces; ++w) {
            tovik::Action create = tovik::action::Create{"Filled"};
            auto made = co_await core->execute(slots[i], std::move(create));
            if (!made || !*made) co_return std::unexpected("cannot create a workspace");
        }
    }

    std::size_t count = 0;
    auto start = Clock::now();
    auto end = start + duration;
    while (Clock::now() < end) {
        for (int i = 0; i < 100; ++i) {
            tovik::Action current = tovik::action::Current{};
            auto outcome = co_await core->execute(slots[count % sessions], std::move(current));
            if (!outcome || !*outcome) co_return std::unexpected("current failed");
            ++count;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    co_return static_cast<double>(count) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::seconds duration(argc > 1 ? std::atoi(argv[1]) : 10);
    std::size_t sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    std::size_t workspaces = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::string name = (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
    int fd = mkstemp(name.data());
    if (fd < 0) return 1;
    close(fd);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        threads.emplace_back([&io] { io.run(); });
    auto result =
        asio::co_spawn(io, measure(name, duration, sessions, workspaces), asio::use_future).get();
    work.reset();
    io.stop();
    for (auto& thread : threads) thread.join();
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        std::remove((name + suffix).c_str());

    if (!result) {
        std::cerr << "tovik-bench-execute: " << result.error() << "\n";
        return 1;
    }
    std::printf("%.0f\n", *result);
    return 0;
}
