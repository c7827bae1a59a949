// The runtime's store threads: as many as asked for, all running store work at
// once, each named for top -H and gdb.
#include "runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
