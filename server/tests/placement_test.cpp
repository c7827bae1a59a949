// Where an action runs when the server may run it on the thread that read it:
// there while the store is free, on the store thread while another action
// holds or waits for the store, and in the store's line either way.
#include "harness.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include "store_lock.hpp"

#include <pthread.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The name of each thread the throttle's clock was read on, in order: a
// sign-in reads it first thing, on the thread its action runs on.
class Clocks {
  public:
    std::expected<std::int64_t, tovik::Error> read() {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex_);
        names_.emplace_back(name);
        changed_.notify_all();
        return 1'800'000'000;
    }
    // The first `count` names, or nothing if they do not come within a minute
    // (a guard against hanging, not a measure).
    std::optional<std::vector<std::string>> first(std::size_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, 60s, [&] { return names_.size() >= count; }))
            return std::nullopt;
        return std::vector<std::string>(names_.begin(), names_.begin() + count);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

const std::string login = R"({"kind":"login","username":"nobody","password":"not the password"})";

}  // namespace

TEST(Placement, HereWhileTheStoreIsFreeElseOnTheStoreThread) {
    std::string path = (std::filesystem::temp_directory_path() / "tovik-place-XXXXXX").string();
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    Clocks clocks;
    {
        tovik::server::Runtime runtime{2};
        tovik::Core::Options options;
        options.clock = [&] { return clocks.read(); };
        // Long enough that the lock below is released before any wait ends.
        options.busy = 30s;
        auto core =
            asio::co_spawn(runtime.main(), tovik::Core::local(path, options), asio::use_future)
                .get();
        ASSERT_TRUE(core) << core.error().cause;
        tovik::server::ServerSettings settings;
        settings.store_here = true;
        std::optional<tovik::server::Server> server;
        server.emplace(runtime, *core, settings);
        ASSERT_FALSE(server->listen({asio::ip::make_address("127.0.0.1"), 0}));
        server->start([](bool) {});

        // Free: on the connection's thread.
        auto alone = harness::api(server->port(), login);
        EXPECT_EQ(alone.result_int(), 401);
        auto first = clocks.first(1);
        ASSERT_TRUE(first);
        EXPECT_TRUE((*first)[0].starts_with("tovik-io-")) << (*first)[0];

        // One sign-in holds the store, waiting for another process's lock; the
        // next, read by the other connection thread meanwhile, goes to the
        // store thread and waits in line behind it.
        std::optional<tovik::testing::StoreLock> lock(path);
        auto held =
            std::async(std::launch::async, [&] { return harness::api(server->port(), login); });
        ASSERT_TRUE(clocks.first(2));
        auto queued =
            std::async(std::launch::async, [&] { return harness::api(server->port(), login); });
        auto names = clocks.first(3);
        lock->release();
        EXPECT_EQ(held.get().result_int(), 401);
        EXPECT_EQ(queued.get().result_int(), 401);
        ASSERT_TRUE(names);
        EXPECT_TRUE((*names)[1].starts_with("tovik-io-")) << (*names)[1];
        EXPECT_EQ((*names)[2], "tovik-store");
        runtime.stop();
        runtime.join();
        server.reset();
    }
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
}
