// The runtime's store threads: as many as asked for, all running store work at
// once, each named for top -H and gdb. The connection threads' deadlines: each
// passes at the latest time it was given, and nothing is armed without one.
#include "runtime.hpp"
#include "deadlines.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

// Posts `jobs` jobs to the store context, each of which holds its thread until
// all of them have started: they can only all start if each has a thread.
// Gives the names of the threads they ran on, or nothing if they never all
// ran at once (the wait is a guard against hanging, not a measure).
std::optional<std::multiset<std::string>> names_at_once(tovik::server::Runtime& runtime,
                                                        unsigned jobs) {
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::string> names;
    unsigned finished = 0;
    bool all = true;
    for (unsigned i = 0; i < jobs; ++i)
        boost::asio::post(runtime.store(), [&] {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::unique_lock lock(mutex);
            names.insert(name);
            changed.notify_all();
            if (!changed.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return names.size() == jobs; }))
                all = false;
            ++finished;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == jobs; });
    if (!all) return std::nullopt;
    return names;
}

}  // namespace

TEST(Runtime, EachStoreThreadRunsStoreWorkAtOnce) {
    struct Case {
        unsigned store_threads;
        std::multiset<std::string> names;
    };
    const Case cases[] = {
        {1, {"tovik-store"}},
        {3, {"tovik-store-0", "tovik-store-1", "tovik-store-2"}},
        {8,
         {"tovik-store-0", "tovik-store-1", "tovik-store-2", "tovik-store-3", "tovik-store-4",
          "tovik-store-5", "tovik-store-6", "tovik-store-7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.store_threads);
        tovik::server::Runtime runtime(2, {}, c.store_threads);
        auto names = names_at_once(runtime, c.store_threads);
        ASSERT_TRUE(names) << "the jobs never all ran at once";
        EXPECT_EQ(*names, c.names);
        runtime.stop();
        runtime.join();
    }
}

// Without the count, as every caller before the pool: one store thread.
TEST(Runtime, OneStoreThreadByDefault) {
    tovik::server::Runtime runtime(2);
    auto names = names_at_once(runtime, 1);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::multiset<std::string>{"tovik-store"});
}

// Each case sets, moves, clears or drops three connections' deadlines one
// after the other, then runs the context until nothing is left to wait for.
// A deadline passes once, never before the last time it was given, and never
// after it was cleared or its connection left; with none left the timer is
// not armed, so the run ends by itself.
TEST(Deadlines, EachPassesOnceAtItsLastTime) {
    using namespace std::chrono_literals;
    using Clock = tovik::server::Deadline::Clock;
    enum class Op { after, clear, leave };
    struct Step {
        int entry;
        Op op;
        std::chrono::milliseconds wait{};
    };
    constexpr auto never = std::chrono::milliseconds::max();
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::chrono::milliseconds> passes;  // per entry: not before, or never
    };
    const Case cases[] = {
        {"one each", {{0, Op::after, 20ms}, {1, Op::after, 60ms}}, {20ms, 60ms, never}},
        {"moved later", {{0, Op::after, 20ms}, {0, Op::after, 80ms}}, {80ms, never, never}},
        {"moved earlier", {{0, Op::after, 1h}, {0, Op::after, 30ms}}, {30ms, never, never}},
        {"cleared",
         {{0, Op::after, 20ms}, {1, Op::after, 40ms}, {0, Op::clear}},
         {never, 40ms, never}},
        {"left",
         {{0, Op::after, 20ms}, {1, Op::after, 1h}, {1, Op::leave}, {2, Op::after, 50ms}},
         {20ms, never, 50ms}},
        {"cleared, then set again",
         {{0, Op::after, 20ms}, {0, Op::clear}, {0, Op::after, 70ms}},
         {70ms, never, never}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        auto& deadlines = boost::asio::use_service<tovik::server::Deadlines>(io);
        std::vector<std::vector<Clock::time_point>> passed(3);
        std::vector<std::unique_ptr<tovik::server::Deadline>> entries;
        for (std::size_t i = 0; i < 3; ++i)
            entries.push_back(std::make_unique<tovik::server::Deadline>(
                deadlines, [&passed, i] { passed[i].push_back(Clock::now()); }));
        std::vector<Clock::time_point> given(3);
        for (const auto& step : c.steps) {
            auto& entry = *entries[step.entry];
            if (step.op == Op::after) {
                given[step.entry] = Clock::now();
                entry.after(step.wait);
            } else if (step.op == Op::clear) {
                entry.clear();
            } else {
                entry.leave();
            }
        }
        // A guard against a timer armed for an hour, not a measure.
        io.run_for(30s);
        EXPECT_TRUE(io.stopped()) << "a timer is still armed";
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (c.passes[i] == never) {
                EXPECT_TRUE(passed[i].empty());
                continue;
            }
            ASSERT_EQ(passed[i].size(), 1u);
            EXPECT_GE(passed[i].front(), given[i] + c.passes[i]);
        }
    }
}

// Ten connections whose deadlines fall within one step of each other are
// expired by one sweep, not one sweep over every connection each.
TEST(Deadlines, DeadlinesCloseTogetherShareASweep) {
    using Deadlines = tovik::server::Deadlines;
    boost::asio::io_context io;
    auto& deadlines = boost::asio::use_service<Deadlines>(io);
    const auto boundary = Deadlines::wake(Deadlines::Clock::now()) + Deadlines::step;
    int passed = 0;
    std::vector<std::unique_ptr<tovik::server::Deadline>> entries;
    for (int i = 0; i < 10; ++i) {
        entries.push_back(
            std::make_unique<tovik::server::Deadline>(deadlines, [&passed] { ++passed; }));
        entries.back()->at(boundary + (i + 1) * Deadlines::step / 11);
    }
    io.run_for(std::chrono::seconds(30));
    EXPECT_EQ(passed, 10);
    EXPECT_EQ(deadlines.sweeps(), 1u);
}
