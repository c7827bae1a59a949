// The server's threads and turns, with the real Server and Core in this process:
// arrival order is then known exactly, and the store's waits can be shortened.
#include "harness.hpp"
#include "server.hpp"
#include "tovik/turns.hpp"

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class InProcess : public ::testing::Test {
  protected:
    void open(const tovik::Core::Options& store = {}) {
        tovik::server::Settings settings;
        settings.store_wait = std::chrono::duration_cast<std::chrono::milliseconds>(store.wait);
        std::string name = (std::filesystem::temp_directory_path() / "tovik-conc-XXXXXX").string();
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        std::string cause;
        auto opened = asio::co_spawn(runtime_.main(), tovik::Core::local(path_, cause, store),
                                     asio::use_future)
                          .get();
        ASSERT_TRUE(opened) << cause;
        core_.emplace(std::move(*opened));
        server_.emplace(runtime_, *core_, settings);
        ASSERT_FALSE(server_->listen({asio::ip::make_address("127.0.0.1"), 0}));
        server_->start([](bool) {});
    }
    void TearDown() override {
        runtime_.stop();
        runtime_.join();
        server_.reset();
        core_.reset();
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path_ + suffix);
    }
    unsigned short port() const { return server_->port(); }

    tovik::server::Runtime runtime_{2};
    std::string path_;
    std::optional<tovik::Core> core_;
    std::optional<tovik::server::Server> server_;
};

// Another process's lock on the store, held until released.
class Exclusive {
  public:
    explicit Exclusive(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    ~Exclusive() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }

  private:
    sqlite3* db_ = nullptr;
};

std::string fake_token(int i) {
    std::string token(64, '0');
    token[0] = static_cast<char>('a' + i);
    return token;
}

}  // namespace

// With the store locked by someone else, each caller waits for the store at most
// the pool's wait, plus one busy timeout of whoever holds it; callers are
// answered in arrival order, and nothing else waits behind them.
TEST_F(InProcess, StoreWaitIsKeptWhileTheStoreIsLocked) {
    tovik::Core::Options store;
    store.wait = 1500ms;
    store.busy = 500ms;
    open(store);
    Exclusive lock(path_);

    constexpr int callers = 8;
    struct Answer {
        int status = 0;
        Clock::duration after{};
        Clock::time_point at{};
    };
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < callers; ++i) {
        answers.push_back(std::async(std::launch::async, [this, i] {
            auto sent = Clock::now();
            auto response = harness::api(port(), R"({"kind":"current"})", fake_token(i));
            auto now = Clock::now();
            return Answer{static_cast<int>(response.result_int()), now - sent, now};
        }));
        std::this_thread::sleep_for(50ms);
    }
    // Meanwhile the page and calls without a cookie are answered before any of
    // the callers above, which all wait for the store.
    auto page = harness::fetch(port(), harness::request(harness::http::verb::get, "/"));
    auto anonymous = harness::api(port(), R"({"kind":"current"})");
    auto answered_others = Clock::now();
    EXPECT_EQ(page.result_int(), 200);
    EXPECT_EQ(anonymous.result_int(), 200);
    EXPECT_EQ(anonymous.body(), "null");

    Clock::time_point previous{};
    for (int i = 0; i < callers; ++i) {
        SCOPED_TRACE(i);
        Answer answer = answers[i].get();
        EXPECT_EQ(answer.status, 500);
        // The pool's wait plus one busy timeout, and some slack for a loaded machine.
        EXPECT_LT(answer.after, store.wait + store.busy + 700ms);
        // Callers whose time ran out together are answered together, in any order
        // across the client's threads.
        EXPECT_GE(answer.at, previous - 30ms);
        EXPECT_GT(answer.at, answered_others);
        previous = std::max(previous, answer.at);
    }
}

// Actions handed to one Turns run one at a time in exactly the order handed in:
// a sign-out in the middle ends the session for everything behind it.
TEST_F(InProcess, TurnsRunInArrivalOrder) {
    open();
    tovik::Turns turns(*core_, runtime_.store().get_executor());
    std::string slot;
    auto start = [&](tovik::Action action) {
        return asio::co_spawn(runtime_.main(), turns.execute(slot, std::move(action)),
                              asio::use_future);
    };
    tovik::Action signup =
        tovik::action::Register{"lane", "correct horse battery staple", "L", "Home"};
    ASSERT_TRUE(start(std::move(signup)).get());
    ASSERT_FALSE(slot.empty());

    // Started one after another from this thread, so this is their arrival order.
    constexpr int before = 12, after = 8;
    std::vector<std::future<tovik::Outcome>> outcomes;
    for (int i = 0; i < before; ++i)
        outcomes.push_back(start(tovik::action::Create{"w" + std::to_string(100 + i)}));
    outcomes.push_back(start(tovik::action::Logout{}));
    for (int i = 0; i < after; ++i) outcomes.push_back(start(tovik::action::Create{"late"}));

    for (int i = 0; i < before; ++i) {
        SCOPED_TRACE(i);
        auto outcome = outcomes[i].get();
        ASSERT_TRUE(outcome && *outcome);
        // Each create sees exactly the ones before it: Home, w100 ... w(100 + i).
        ASSERT_EQ((*outcome)->workspaces.size(), static_cast<std::size_t>(i) + 2);
        EXPECT_EQ((*outcome)->workspaces[i + 1].name, "w" + std::to_string(100 + i));
    }
    auto logout = outcomes[before].get();
    ASSERT_TRUE(logout);
    EXPECT_FALSE(*logout);
    for (int i = before + 1; i < before + 1 + after; ++i) {
        auto outcome = outcomes[i].get();
        ASSERT_FALSE(outcome) << i;
        EXPECT_EQ(outcome.error(), tovik::Error::unauthorized);
    }
    EXPECT_TRUE(slot.empty());
}

// The finishing call runs once per action, on the thread that ran it, with the
// outcome the caller then gets: also for an action whose turn came too late.
TEST_F(InProcess, TurnsFinishWhereTheActionRan) {
    open();
    tovik::Turns turns(*core_, runtime_.store().get_executor());
    auto store_thread =
        asio::post(runtime_.store(), asio::use_future([] { return std::this_thread::get_id(); }))
            .get();
    struct Seen {
        int calls = 0;
        std::thread::id where;
        std::optional<tovik::Error> error;
        bool view = false;
    };
    auto record = [](tovik::Outcome& outcome, void* context) {
        auto& seen = *static_cast<Seen*>(context);
        ++seen.calls;
        seen.where = std::this_thread::get_id();
        if (!outcome) seen.error = outcome.error();
        seen.view = outcome && *outcome;
    };
    std::string slot;
    auto run = [&](tovik::Action action, tovik::Turns::Deadline deadline, Seen& seen) {
        return asio::co_spawn(runtime_.main(),
                              turns.execute(slot, std::move(action), {}, deadline,
                                            [&](tovik::Outcome& o) { record(o, &seen); }),
                              asio::use_future)
            .get();
    };
    Seen signup;
    auto registered =
        run(tovik::action::Register{"fin", "correct horse battery staple", "F", "Home"},
            std::nullopt, signup);
    ASSERT_TRUE(registered && *registered);
    EXPECT_EQ(signup.calls, 1);
    EXPECT_EQ(signup.where, store_thread);
    EXPECT_TRUE(signup.view);

    Seen late;
    auto expired = run(tovik::action::Current{}, Clock::now() - 1s, late);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error(), tovik::Error::internal);
    EXPECT_EQ(late.calls, 1);
    EXPECT_EQ(late.where, store_thread);
    EXPECT_EQ(late.error, tovik::Error::internal);
}

namespace {

// A server with its own runtime and Core on the file at `path`, as a second
// process on the same store would have.
class Instance {
  public:
    explicit Instance(const std::string& path) {
        auto opened =
            asio::co_spawn(runtime_.main(), tovik::Core::local(path), asio::use_future).get();
        if (!opened) throw std::runtime_error("cannot open " + path);
        core_.emplace(std::move(*opened));
        server_.emplace(runtime_, *core_, tovik::server::Settings{});
        if (server_->listen({asio::ip::make_address("127.0.0.1"), 0}))
            throw std::runtime_error("cannot listen");
        server_->start([](bool) {});
    }
    ~Instance() {
        runtime_.stop();
        runtime_.join();
        server_.reset();
        core_.reset();
    }
    unsigned short port() const { return server_->port(); }

  private:
    tovik::server::Runtime runtime_{2};
    std::optional<tovik::Core> core_;
    std::optional<tovik::server::Server> server_;
};

// A store file of its own, removed with its journal at the end.
class StoreFile {
  public:
    StoreFile() {
        std::string name = (std::filesystem::temp_directory_path() / "tovik-two-XXXXXX").string();
        int fd = mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        path_ = name;
    }
    ~StoreFile() {
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path_ + suffix);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

// Two servers on one store, each holding the file's write lock for a few
// milliseconds at a time: every write waits its turn, none is `internal`.
TEST(TwoServers, WriteStormOnOneStoreHasNoInternal) {
    StoreFile file;
    Instance first(file.path()), second(file.path());
    const unsigned short ports[] = {first.port(), second.port()};

    constexpr int clients = 8;
    const auto until = Clock::now() + 3s;
    std::vector<std::future<std::map<int, int>>> answers;
    for (int i = 0; i < clients; ++i) {
        answers.push_back(std::async(std::launch::async, [&, i] {
            // Sessions live in the store, so either server knows the cookie.
            const std::string token = harness::sign_up(ports[i % 2], "storm" + std::to_string(i));
            harness::Client both[] = {harness::Client(ports[0]), harness::Client(ports[1])};
            std::map<int, int> statuses;
            for (int n = 0; Clock::now() < until; ++n) {
                auto response = both[n % 2].fetch(harness::api_request(
                    R"({"kind":"profile","name":"Name )" + std::to_string(n) + R"("})", token));
                ++statuses[static_cast<int>(response.result_int())];
            }
            return statuses;
        }));
    }
    std::map<int, int> statuses;
    for (auto& answer : answers)
        for (auto [status, count] : answer.get()) statuses[status] += count;
    EXPECT_EQ(statuses.size(), 1u) << ::testing::PrintToString(statuses);
    EXPECT_GT(statuses[200], clients);
}

// Start-up against a store another process holds locked gives up after one
// busy timeout of the store's (5 s), and says why.
TEST(TwoServers, StartAgainstALockedStoreSaysWhy) {
    StoreFile file;
    Exclusive lock(file.path());
    const auto started = Clock::now();
    harness::Process server({"--store", file.path(), "--listen", "127.0.0.1:0"});
    EXPECT_EQ(server.wait(), 1);
    const auto took = Clock::now() - started;
    EXPECT_EQ(server.stderr_text(),
              "tovik-server: error: cannot open the store " + file.path() +
                  ": locked by another process (still locked after the busy timeout of 5 s)\n");
    // Two busy timeouts would be 10 s.
    EXPECT_LT(took, 8s);
}
