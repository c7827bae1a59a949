// The server's threads and turns, with the real Server and Core in this process:
// arrival order is then known exactly, and the store's waits can be shortened.
#include "harness.hpp"
#include "server.hpp"
#include "support.hpp"
#include "tovik/turns.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include "store_lock.hpp"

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
        tovik::server::ServerSettings settings;
        settings.store_wait = std::chrono::duration_cast<std::chrono::milliseconds>(store.wait);
        std::string name = (std::filesystem::temp_directory_path() / "tovik-conc-XXXXXX").string();
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        auto opened =
            asio::co_spawn(runtime_.main(), tovik::Core::local(path_, store), asio::use_future)
                .get();
        ASSERT_TRUE(opened) << opened.error().cause;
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
    tovik::testing::StoreLock lock(path_);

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
        server_.emplace(runtime_, *core_, tovik::server::ServerSettings{});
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
    tovik::testing::StoreLock lock(file.path());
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

// A misbehaving PostgreSQL database under a Core: frozen, full, or with one
// account's row locked from elsewhere. Every action still ends, within the
// store's wait, and the others go on.
namespace {

using tovik::Action;
using tovik::Core;
using tovik::Error;
using tovik::Outcome;
namespace action = tovik::action;
namespace testing = tovik::testing;

// A TCP door to the tests' PostgreSQL server that can stop passing bytes on
// either way, as a frozen database (or a network that drops everything)
// looks from the client's side.
class Door {
  public:
    explicit Door(std::string socket) : upstream_(std::move(socket)) {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Door() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    void freeze(bool on) { frozen_ = on; }

  private:
    using Tcp = asio::ip::tcp::socket;
    using Local = asio::local::stream_protocol::socket;

    asio::awaitable<void> accept() {
        for (;;) {
            auto [ec, client] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto server = std::make_shared<Local>(io_);
            boost::system::error_code failed;
            server->connect(upstream_, failed);
            if (failed) continue;
            auto near = std::make_shared<Tcp>(std::move(client));
            asio::co_spawn(io_, pump(near, server), asio::detached);
            asio::co_spawn(io_, pump(server, near), asio::detached);
        }
    }

    template <typename From, typename To>
    asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to) {
        std::array<char, 16384> bytes;
        asio::steady_timer pause(io_);
        for (;;) {
            auto [ec, n] = co_await from->async_read_some(asio::buffer(bytes),
                                                          asio::as_tuple(asio::use_awaitable));
            while (!ec && frozen_) {
                pause.expires_after(5ms);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            if (!ec)
                std::tie(ec, n) = co_await asio::async_write(*to, asio::buffer(bytes.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
            if (ec) {
                boost::system::error_code ignored;
                to->close(ignored);
                from->close(ignored);
                co_return;
            }
        }
    }

    const asio::local::stream_protocol::endpoint upstream_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::make_address("127.0.0.1"), 0}};
    std::atomic<bool> frozen_{false};
    std::thread thread_;
};

// A value of the admin address's query ("host", "port"), percent-decoded.
std::string query_value(const std::string& address, const std::string& name) {
    auto at = address.find(name + "=");
    if (at == std::string::npos) throw std::runtime_error("no " + name + " in " + address);
    at += name.size() + 1;
    const std::string raw = address.substr(at, address.find('&', at) - at);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += raw[i];
        }
    }
    return out;
}

// The database's name in an address "postgresql://user@/NAME?...".
std::string database_of(const std::string& address) {
    const auto slash = address.find("@/") + 2;
    return address.substr(slash, address.find('?') - slash);
}

// A database of its own role, which may hold at most `limit` connections
// (superusers are not held to such a limit, so the role is an ordinary one).
class Limited {
  public:
    explicit Limited(int limit) : admin_(testing::postgres_admin()) {
        if (admin_.empty()) return;
        name_ = "t_" + tovik::auth::random().substr(0, 16);
        testing::connect(admin_)->script("CREATE ROLE " + name_ + " LOGIN").value();
        testing::connect(admin_)
            ->script("CREATE DATABASE " + name_ + " OWNER " + name_ + " CONNECTION LIMIT " +
                     std::to_string(limit))
            .value();
        address_ = admin_;
        address_.replace(address_.find("tovik@/postgres"), 15, name_ + "@/" + name_);
    }
    ~Limited() {
        if (name_.empty()) return;
        try {
            auto c = testing::connect(admin_);
            (void)c->script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
            (void)c->script("DROP ROLE IF EXISTS " + name_);
        } catch (const std::exception&) {
        }
    }
    const std::string& address() const { return address_; }

  private:
    std::string admin_, name_, address_;
};

// What the Core told the operator.
struct Told {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> hear() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::size_t count(std::string_view part) {
        std::lock_guard lock(mutex);
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        });
    }
};

Core open_core(const std::string& address, const Core::Options& options) {
    auto core = testing::run(Core::open(address, options));
    if (!core) throw std::runtime_error("cannot open " + address + ": " + core.error().cause);
    return std::move(*core);
}

// Many actions at once, each with a slot of its own, on threads that block
// in the store as a server's store threads do.
class Burst {
  public:
    void start(const Core& core, const std::string& token, Action action) {
        slots_.push_back(std::make_unique<std::string>(token));
        outcomes_.push_back(asio::co_spawn(
            threads_, core.execute(*slots_.back(), std::move(action)), asio::use_future));
    }
    // Every outcome; a generous ceiling keeps a fault from hanging the suite.
    std::vector<std::optional<Outcome>> outcomes() {
        std::vector<std::optional<Outcome>> all;
        const auto ceiling = Clock::now() + 90s;
        for (auto& f : outcomes_) {
            if (f.wait_until(ceiling) == std::future_status::ready)
                all.emplace_back(f.get());
            else
                all.emplace_back(std::nullopt);
        }
        return all;
    }
    ~Burst() { threads_.join(); }

  private:
    asio::thread_pool threads_{8};
    std::vector<std::unique_ptr<std::string>> slots_;
    std::vector<std::future<Outcome>> outcomes_;
};

std::string said(const std::optional<Outcome>& outcome) {
    if (!outcome) return "no answer";
    if (*outcome) return "answer";
    return std::string(tovik::model::code(outcome->error()));
}

std::string registered(const Core& core, const std::string& name) {
    std::string slot;
    auto r = testing::run(
        core.execute(slot, action::Register{name, testing::secret(name), "Name " + name, "Home"}));
    if (!r)
        throw std::runtime_error("register " + name + ": " +
                                 std::string(tovik::model::code(r.error())));
    return slot;
}

// How many of the store's statements wait for a lock.
std::int64_t lock_waiters(testing::Raw& admin, const std::string& database) {
    return admin.integer(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND datname='" +
        database + "'");
}

void until_waiting(testing::Raw& admin, const std::string& database, std::int64_t waiters) {
    const auto ceiling = Clock::now() + 60s;
    while (lock_waiters(admin, database) < waiters && Clock::now() < ceiling)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(lock_waiters(admin, database), waiters);
}

class Database : public ::testing::Test {
  protected:
    void SetUp() override { TOVIK_NEED_POSTGRES(store.available()); }
    testing::Scratch store{testing::Kind::postgres};
    Told told;
};

// Frozen mid-load: reads and writes of more callers than there are
// connections are each answered `internal` with the cause told, and the
// store serves again once the database answers.
TEST_F(Database, FrozenDatabaseAnswersWithinTheWait) {
    const std::string admin = testing::postgres_admin();
    Door door(query_value(admin, "host") + "/.s.PGSQL." + query_value(admin, "port"));
    Core::Options options;
    options.wait = 2s;
    options.busy = 1s;
    options.failure = told.hear();
    const Core core = open_core("postgresql://tovik@127.0.0.1:" + std::to_string(door.port()) +
                                    "/" + database_of(store.address()),
                                options);
    const std::string token = registered(core, "ann");

    door.freeze(true);
    Burst burst;
    for (int i = 0; i < 12; ++i) {
        if (i % 2)
            burst.start(core, token, action::Current{});
        else
            burst.start(core, token, action::Profile{"Ann " + std::to_string(i)});
    }
    auto outcomes = burst.outcomes();
    door.freeze(false);
    for (const auto& outcome : outcomes) EXPECT_EQ(said(outcome), "internal");
    EXPECT_GT(told.count("no answer from the server"), 0u);

    // Connections given up are replaced once the database answers again: the
    // pause before the next attempt to open one is shorter than the wait.
    std::string slot = token;
    Outcome again = std::unexpected(Error::internal);
    for (int attempt = 0; attempt < 3 && !again; ++attempt)
        again = testing::run(core.execute(slot, action::Current{}));
    EXPECT_EQ(said(again), "answer");
}

// A database that takes no more connections: actions that find none idle
// wait in line for one given back instead of failing, and opening another
// is not tried by every one of them.
TEST_F(Database, FullDatabaseMakesActionsWaitTheirTurn) {
    Limited full(2);
    Core::Options options;
    options.wait = 20s;
    options.failure = told.hear();
    const Core core = open_core(full.address(), options);
    const std::string token = registered(core, "ann");

    constexpr int actions = 32;
    Burst burst;
    for (int i = 0; i < actions; ++i) {
        if (i % 4)
            burst.start(core, token, action::Current{});
        else
            burst.start(core, token, action::Profile{"Ann " + std::to_string(i)});
    }
    for (const auto& outcome : burst.outcomes()) EXPECT_EQ(said(outcome), "answer");
    EXPECT_LT(told.count("too many connections"), static_cast<std::size_t>(actions) / 2);
}

// One account's row locked from elsewhere: its writes queue in the process,
// so another account is served meanwhile, and each of them ends `internal`
// at the bound.
TEST_F(Database, LockedAccountLeavesOthersServed) {
    Core::Options options;
    options.wait = 2s;  // shorter than the busy timeout: a held connection starves the others
    options.busy = 4s;
    options.failure = told.hear();
    const Core core = open_core(store.address(), options);
    const std::string ann = registered(core, "ann"), bob = registered(core, "bob");
    testing::Raw admin(store), holder(store);
    ASSERT_TRUE(holder.exec("BEGIN; SELECT 1 FROM accounts WHERE username='ann' FOR UPDATE"));

    Burst locked, others;
    for (int i = 0; i < 10; ++i)
        locked.start(core, ann, action::Profile{"Ann " + std::to_string(i)});
    until_waiting(admin, database_of(store.address()), 1);
    for (int i = 0; i < 8; ++i) {
        if (i % 2)
            others.start(core, bob, action::Current{});
        else
            others.start(core, bob, action::Profile{"Bob " + std::to_string(i)});
    }
    for (const auto& outcome : others.outcomes()) EXPECT_EQ(said(outcome), "answer");
    for (const auto& outcome : locked.outcomes()) EXPECT_EQ(said(outcome), "internal");
    ASSERT_TRUE(holder.exec("ROLLBACK"));

    std::string slot = ann;
    EXPECT_EQ(said(testing::run(core.execute(slot, action::Profile{"Ann"}))), "answer");
}

// Two servers' writes of one locked account: the second waits first for the
// first's place in the row's queue, then for the row. Each ends after the
// busy timeout from its start, not after one busy timeout per lock.
TEST_F(Database, AWriteWaitsTheBusyTimeoutInAll) {
    Core::Options options;
    options.busy = 1500ms;
    const Core one = open_core(store.address(), options), two = open_core(store.address(), options);
    const std::string ann = registered(one, "ann");
    testing::Raw admin(store), holder(store);
    const std::string database = database_of(store.address());
    ASSERT_TRUE(holder.exec("BEGIN; SELECT 1 FROM accounts WHERE username='ann' FOR UPDATE"));

    Burst burst;
    burst.start(one, ann, action::Profile{"First"});
    until_waiting(admin, database, 1);
    burst.start(two, ann, action::Profile{"Second"});
    until_waiting(admin, database, 2);
    // Both are past their bound by now; one lock's timeout each would let the
    // second have the row.
    std::this_thread::sleep_for(options.busy * 3 / 2);
    ASSERT_TRUE(holder.exec("ROLLBACK"));
    for (const auto& outcome : burst.outcomes()) EXPECT_EQ(said(outcome), "internal");
    EXPECT_EQ(admin.text("SELECT display_name FROM accounts WHERE username='ann'"), "Name ann");
}

// Connections that died while idle: the next actions, given them without a
// check, run again on fresh ones.
TEST_F(Database, ConnectionsThatDiedIdleAreReplacedUnseen) {
    const Core core = open_core(store.address(), {});
    std::string slot = registered(core, "ann");
    testing::Raw admin(store);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(said(testing::run(core.execute(slot, action::Current{}))), "answer");
        admin.rows("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='" +
                   database_of(store.address()) + "' AND pid<>pg_backend_pid()");
        EXPECT_EQ(said(testing::run(core.execute(slot, action::Current{}))), "answer");
        admin.rows("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='" +
                   database_of(store.address()) + "' AND pid<>pg_backend_pid()");
        EXPECT_EQ(said(testing::run(core.execute(slot, action::Profile{"Ann"}))), "answer");
    }
}

}  // namespace
