// Many callers at once on one store, through one Core or through two (as two
// servers on one database): every acknowledged write is in the store
// afterwards, nothing else is, and races of one account's actions end as some
// serial order of them would.
#include "attempts.hpp"
#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>

namespace tovik {
namespace {

using namespace tovik::testing;
namespace asio = boost::asio;

// What one caller has been told succeeded.
struct Ledger {
    std::string username;
    std::string display;
    std::string active;
    struct Space {
        std::string name;
        std::string shortcuts = "files,documents,inbox,calendar";
        int entries = 1;
    };
    std::map<std::string, Space> spaces;
    std::vector<std::string> failures;  // unexpected outcomes
};

std::string join(const std::vector<std::string>& pages) {
    std::string out;
    for (const auto& p : pages) out += (out.empty() ? "" : ",") + p;
    return out;
}

// Each action goes through the next of `cores` in turn.
asio::awaitable<void> caller(const std::vector<Core>& cores, std::string& slot, Ledger& ledger,
                             std::string foreign, int index, int rounds) {
    auto fail = [&](const std::string& what) { ledger.failures.push_back(what); };
    static const std::vector<std::vector<std::string>> lists = {
        {"apps"}, {"inbox", "files"}, {"finance", "business", "social"}};
    for (int round = 0; round < rounds; ++round) {
        const Core& core = cores[(index + round) % cores.size()];
        const std::string tag = std::to_string(index) + "-" + std::to_string(round);
        switch (round % 8) {
            case 0: {
                Action r_action = action::Create{"Space " + tag};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r) {
                    fail("create " + tag);
                    break;
                }
                ledger.active = (*r)->active;
                ledger.spaces[ledger.active].name = "Space " + tag;
                break;
            }
            case 1: {
                Action r_action = action::Rename{ledger.active, "Renamed " + tag};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r) {
                    fail("rename " + tag);
                    break;
                }
                ledger.spaces[ledger.active].name = "Renamed " + tag;
                ledger.spaces[ledger.active].entries++;
                break;
            }
            case 2: {
                const auto& pages = lists[(index + round) % lists.size()];
                Action r_action = action::Shortcuts{ledger.active, pages};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r) {
                    fail("shortcuts " + tag);
                    break;
                }
                ledger.spaces[ledger.active].shortcuts = join(pages);
                ledger.spaces[ledger.active].entries++;
                break;
            }
            case 3: {
                Action r_action = action::Profile{"Person " + tag};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r) {
                    fail("profile " + tag);
                    break;
                }
                ledger.display = "Person " + tag;
                break;
            }
            case 4: {
                // Writes that must be refused and leave no trace.
                Action theirs_action = action::Rename{foreign, "Stolen"};
                auto theirs = co_await core.execute(slot, std::move(theirs_action));
                if (theirs || theirs.error() != Error::forbidden) fail("foreign rename " + tag);
                Action blank_action = action::Create{"   "};
                auto blank = co_await core.execute(slot, std::move(blank_action));
                if (blank || blank.error() != Error::invalid) fail("blank create " + tag);
                Action away_action = action::Switch{foreign};
                auto away = co_await core.execute(slot, std::move(away_action));
                if (away || away.error() != Error::forbidden) fail("foreign switch " + tag);
                break;
            }
            case 5: {
                const auto& target = ledger.spaces.begin()->first;
                Action r_action = action::Switch{target};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r || (*r)->active != target) {
                    fail("switch " + tag);
                    break;
                }
                ledger.active = target;
                break;
            }
            case 6: {
                Action r_action = action::Current{};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r || (*r)->active != ledger.active ||
                    (*r)->workspaces.size() != ledger.spaces.size() || (*r)->name != ledger.display)
                    fail("current " + tag);
                break;
            }
            case 7: {
                // One fresh sign-in per caller; it replaces the caller's session.
                if (round != 7) break;
                Action r_action = action::Login{ledger.username, secret(ledger.username)};
                auto r = co_await core.execute(slot, std::move(r_action));
                if (!r || !*r || (*r)->active != ledger.active) fail("login " + tag);
                break;
            }
        }
    }
}

// A fresh store of the case's kind and two Cores on it.
class Concurrency : public ::testing::TestWithParam<Kind> {
  protected:
    Scratch store{GetParam()};
    std::vector<Core> cores;

    void SetUp() override {
        TOVIK_NEED_POSTGRES(store.available());
        cores.push_back(open(store));
        cores.push_back(open(store));
    }
};
INSTANTIATE_TEST_SUITE_P(Stores, Concurrency, ::testing::ValuesIn(kinds()), kind_name);

TEST_P(Concurrency, ConcurrentCallersKeepTheStoreConsistent) {
    const Core& core = cores[0];

    constexpr int callers = 6;
    constexpr int rounds = 40;
    std::vector<std::string> slots(callers);
    std::vector<Ledger> ledgers(callers);
    for (int i = 0; i < callers; ++i) {
        auto& l = ledgers[i];
        l.username = "user" + std::to_string(i);
        l.display = "User " + std::to_string(i);
        auto r = run(core.execute(
            slots[i], action::Register{l.username, secret(l.username), l.display, "First"}));
        ASSERT_TRUE(r && *r);
        l.active = (*r)->active;
        l.spaces[l.active].name = "First";
    }

    asio::thread_pool threads(4);
    std::vector<std::future<void>> done;
    for (int i = 0; i < callers; ++i) {
        const std::string foreign = ledgers[(i + 1) % callers].spaces.begin()->first;
        done.push_back(asio::co_spawn(
            threads, caller(cores, slots[i], ledgers[i], foreign, i, rounds), asio::use_future));
    }
    for (auto& f : done) f.get();
    threads.join();

    Raw raw(store);
    std::size_t total = 0;
    for (int i = 0; i < callers; ++i) {
        const auto& l = ledgers[i];
        SCOPED_TRACE(l.username);
        EXPECT_TRUE(l.failures.empty()) << l.failures.front();
        const std::string account =
            raw.text("SELECT id FROM accounts WHERE username='" + l.username + "'");
        EXPECT_EQ(raw.text("SELECT display_name FROM accounts WHERE id='" + account + "'"),
                  l.display);
        std::vector<std::vector<std::string>> expected;
        for (const auto& [id, s] : l.spaces)
            expected.push_back({id, s.name, s.shortcuts, std::to_string(s.entries), "owner"});
        EXPECT_EQ(raw.rows("SELECT w.id,w.name,w.shortcuts,"
                           "(SELECT count(*) FROM activity a WHERE a.workspace_id=w.id),m.role "
                           "FROM workspaces w JOIN memberships m ON m.workspace_id=w.id "
                           "WHERE m.account_id='" +
                           account + "' ORDER BY w.id"),
                  expected);
        EXPECT_EQ(
            raw.rows("SELECT digest,workspace_id FROM sessions WHERE account_id='" + account + "'"),
            (std::vector<std::vector<std::string>>{{auth::digest(slots[i]), l.active}}));
        EXPECT_EQ(raw.text("SELECT workspace_id FROM memberships WHERE preferred=1 AND "
                           "account_id='" +
                           account + "'"),
                  l.active);
        total += l.spaces.size();
    }
    EXPECT_EQ(raw.integer("SELECT count(*) FROM workspaces"), static_cast<std::int64_t>(total));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM memberships"), static_cast<std::int64_t>(total));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sessions"), callers);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM workspaces WHERE name='Stolen'"), 0);
}

asio::awaitable<int> repeat(const Core& core, std::string slot, std::string home, int times) {
    int acknowledged = 0;
    const std::vector<std::string> pages(1, "apps");  // g++ 12 miscompiles a braced list here
    for (int r = 0; r < times; ++r) {
        Action out_action = action::Shortcuts{home, pages};
        auto out = co_await core.execute(slot, std::move(out_action));
        if (out && *out) ++acknowledged;
    }
    co_return acknowledged;
}

// Callers that find every connection busy wait for one instead of failing.
TEST_P(Concurrency, WaitersShareTheConnections) {
    const Core& core = cores[0];
    std::string owner;
    ASSERT_TRUE(run(core.execute(owner, action::Register{"ann", secret("ann"), "Ann", "Home"})));
    const std::string home = run(core.execute(owner, action::Current{})).value()->active;

    // Every slot is the same account's own session, each used by one call at a time.
    constexpr int slots = 8;
    std::vector<std::string> tokens(slots, owner);
    asio::thread_pool threads(4);
    std::vector<std::future<int>> done;
    for (int i = 0; i < slots; ++i) {
        done.push_back(
            asio::co_spawn(threads, repeat(core, tokens[i], home, 25), asio::use_future));
    }
    int acknowledged = 0;
    for (auto& f : done) acknowledged += f.get();
    EXPECT_EQ(acknowledged, slots * 25);
    EXPECT_EQ(Raw(store).integer("SELECT count(*) FROM activity"), 1 + acknowledged);
}

// Starts `task` on the shared runtime at once; its outcome comes later.
std::future<Outcome> start(const Core& core, std::string& slot, Action action) {
    return asio::co_spawn(runtime(), core.execute(slot, std::move(action)), asio::use_future);
}

std::string code(const Outcome& outcome) {
    if (outcome) return *outcome ? "view" : "null";
    return std::to_string(static_cast<int>(outcome.error().error));
}

// One username registered through both at once: one account, and the other
// caller is told `taken`, as it would be after the first.
TEST_P(Concurrency, TwoRegistrationsOfOneNameOneWins) {
    for (int i = 0; i < 8; ++i) {
        const std::string who = "twin" + std::to_string(i);
        std::string a, b;
        auto first = start(cores[0], a, action::Register{who, secret(who), "A", "Home"});
        auto second = start(cores[1], b, action::Register{who, secret(who), "B", "Home"});
        std::vector<std::string> codes = {code(first.get()), code(second.get())};
        std::sort(codes.begin(), codes.end());
        EXPECT_EQ(codes, (std::vector<std::string>{std::to_string(static_cast<int>(Error::taken)),
                                                   "view"}))
            << who;
        EXPECT_EQ(Raw(store).integer("SELECT count(*) FROM accounts WHERE username='" + who + "'"),
                  1);
    }
}

// One account's creates and switches from two sessions, through both at
// once: all succeed, and the account keeps exactly one preferred workspace,
// the active one of the session whose action came last.
TEST_P(Concurrency, CreateAndSwitchRaceKeepOnePreferredWorkspace) {
    std::string one;
    auto made = run(cores[0].execute(one, action::Register{"ann", secret("ann"), "Ann", "Home"}));
    ASSERT_TRUE(made && *made);
    const std::string home = (*made)->active;
    std::string two;
    ASSERT_TRUE(run(cores[1].execute(two, action::Login{"ann", secret("ann")})));
    for (int i = 0; i < 12; ++i) {
        auto created = start(cores[0], one, action::Create{"Space " + std::to_string(i)});
        auto switched = start(cores[1], two, action::Switch{home});
        auto c = created.get();  // both finish before anything may return
        auto s = switched.get();
        ASSERT_TRUE(c && *c) << code(c);
        ASSERT_TRUE(s && *s) << code(s);
        Raw raw(store);
        ASSERT_EQ(raw.integer("SELECT count(*) FROM memberships WHERE preferred=1"), 1);
        const std::string preferred =
            raw.text("SELECT workspace_id FROM memberships WHERE preferred=1");
        EXPECT_TRUE(preferred == (*c)->active || preferred == home) << i;
    }
    auto current = run(cores[1].execute(one, action::Current{}));
    ASSERT_TRUE(current && *current);
    EXPECT_EQ((*current)->workspaces.size(), 13u);
}

// A sign-in that replaces a session races actions still sent with it: each
// of those either ran before (a view) or finds the session gone
// (`unauthorized`); afterwards the old token is refused everywhere.
TEST_P(Concurrency, AReplacedSessionIsGoneEverywhere) {
    std::string owner;
    auto made = run(cores[0].execute(owner, action::Register{"bea", secret("bea"), "Bea", "Home"}));
    ASSERT_TRUE(made && *made);
    const std::string home = (*made)->active;
    const std::string unauthorized = std::to_string(static_cast<int>(Error::unauthorized));
    // Two sign-ins a round: within the throttle's 24 a minute.
    for (int i = 0; i < 10; ++i) {
        std::string replaced;
        ASSERT_TRUE(run(cores[0].execute(replaced, action::Login{"bea", secret("bea")})));
        const std::string old = replaced;
        std::string stale = old;
        auto login = start(cores[0], replaced, action::Login{"bea", secret("bea")});
        Action use = i % 2 ? Action(action::Switch{home}) : Action(action::Profile{"Bea"});
        auto used = start(cores[1], stale, std::move(use));
        auto signed_in = login.get();
        const std::string got = code(used.get());
        ASSERT_TRUE(signed_in) << code(signed_in);
        EXPECT_TRUE(got == "view" || got == unauthorized) << i << ": " << got;
        for (const Core& core : cores) {
            std::string again = old;
            auto refused = run(core.execute(again, action::Profile{"Bea"}));
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error(), Error::unauthorized);
        }
    }
}

// Races on PostgreSQL forced by another transaction on the database, as
// another server's would be: it holds a row or a table the engine's
// transaction needs, the test sees that transaction wait (pg_stat_activity),
// then lets it go on. Every outcome must be that of some serial order.
class Races : public ::testing::Test {
  protected:
    void SetUp() override {
        TOVIK_NEED_POSTGRES(store.available());
        core = open(store);
        other_.emplace(store);
        watcher_.emplace(store);
        auto made = run(core.execute(slot, action::Register{"ann", secret("ann"), "Ann", "Home"}));
        ASSERT_TRUE(made && *made);
        home = (*made)->active;
    }
    // Backends of this database waiting for a lock.
    std::int64_t waiting() {
        return watcher().integer(
            "SELECT count(*) FROM pg_stat_activity WHERE datname=current_database() "
            "AND wait_event_type='Lock'");
    }
    // Until `count` backends wait for a lock or `task` is done, within a bound.
    template <typename T>
    bool blocked(std::future<T>& task, std::int64_t count = 1) {
        for (int i = 0; i < 6000; ++i) {
            if (waiting() >= count) return true;
            if (task.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
                return false;
        }
        ADD_FAILURE() << "neither waiting nor done";
        return false;
    }
    Raw& other() { return *other_; }
    Raw& watcher() { return *watcher_; }
    Scratch store{Kind::postgres};
    Core core;
    std::string slot, home;

  private:
    std::optional<Raw> other_, watcher_;
};

// A sign-in comes after a write of its account already under way elsewhere,
// and shows what that wrote.
TEST_F(Races, ASignInWaitsForAWriteOfItsAccountUnderWay) {
    ASSERT_TRUE(other().exec("BEGIN; UPDATE accounts SET display_name='Written'"));
    std::string fresh;
    auto login = start(core, fresh, action::Login{"ann", secret("ann")});
    EXPECT_TRUE(blocked(login)) << "the sign-in ran beside the write";
    ASSERT_TRUE(other().exec("COMMIT"));
    auto signed_in = login.get();
    ASSERT_TRUE(signed_in && *signed_in) << code(signed_in);
    EXPECT_EQ((*signed_in)->name, "Written");
}

// A sign-out sent while a write with the same session is under way: the write
// ends as it would have before the sign-out (a view), never half-way through
// it (`forbidden` once its session vanished), and the session is gone after.
TEST_F(Races, AWriteRacingASignOutEndsAsBeforeIt) {
    // The write stops at its new workspace, after reading its session.
    ASSERT_TRUE(other().exec("BEGIN; LOCK TABLE workspaces IN EXCLUSIVE MODE"));
    std::string writer = slot, leaver = slot;
    auto created = start(core, writer, action::Create{"Second"});
    ASSERT_TRUE(blocked(created));
    auto logout = start(core, leaver, action::Logout{});
    EXPECT_TRUE(blocked(logout, 2)) << "the sign-out did not wait for the write";
    ASSERT_TRUE(other().exec("COMMIT"));
    auto c = created.get();
    EXPECT_EQ(code(c), "view");
    EXPECT_EQ(code(logout.get()), "null");
    std::string again = slot;
    EXPECT_EQ(code(run(core.execute(again, action::Current{}))), "null");
}

// A reading action sees one state: here a change that commits between its
// first statements and its last does not show in half of the view.
TEST_F(Races, ACurrentSeesOneState) {
    // The read stops at the activity, its last statement; by then it has read
    // the name.
    ASSERT_TRUE(
        other().exec("BEGIN; UPDATE accounts SET display_name='Renamed';"
                     "INSERT INTO activity(id,workspace_id,event,created_at) "
                     "SELECT id || 'x',workspace_id,event,created_at + 1 FROM activity;"
                     "LOCK TABLE activity IN ACCESS EXCLUSIVE MODE"));
    std::string reader = slot;
    auto current = start(core, reader, action::Current{});
    ASSERT_TRUE(blocked(current));
    ASSERT_TRUE(other().exec("COMMIT"));
    auto seen = current.get();
    ASSERT_TRUE(seen && *seen) << code(seen);
    const bool before = (*seen)->name == "Ann";
    EXPECT_EQ((*seen)->activity.size(), before ? 1u : 2u)
        << "name " << (*seen)->name << " with " << (*seen)->activity.size() << " entries";
}

// A write that PostgreSQL breaks off to end a deadlock runs again and succeeds.
TEST_F(Races, AWriteBrokenOffByADeadlockRunsAgain) {
    // The other transaction holds the workspace the rename writes, then wants
    // the account's row, which the rename holds. Its own deadlock check waits
    // longest, so the rename's transaction is the one broken off.
    ASSERT_TRUE(other().exec("BEGIN"));
    (void)other().exec("SET LOCAL deadlock_timeout='60s'");
    ASSERT_TRUE(other().exec("SELECT 1 FROM workspaces WHERE id='" + home + "' FOR UPDATE"));
    std::string renamer = slot;
    auto renamed = start(core, renamer, action::Rename{home, "Renamed"});
    ASSERT_TRUE(blocked(renamed));
    const std::string account = watcher().text("SELECT id FROM accounts");
    ASSERT_TRUE(other().exec("SELECT 1 FROM accounts WHERE id='" + account + "' FOR UPDATE"));
    ASSERT_TRUE(other().exec("COMMIT"));
    auto r = renamed.get();
    ASSERT_TRUE(r && *r) << code(r);
    EXPECT_EQ(watcher().text("SELECT name FROM workspaces"), "Renamed");
}

// A store that keeps the sign-in throttle's lists itself: one limit per
// client for every server on it, not one per server.
class SharedThrottle : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        TOVIK_NEED_POSTGRES(store.available());
        Core::Options options;
        options.clock = [this] { return std::expected<std::int64_t, Error>(now); };
        cores.push_back(open(store, options));
        cores.push_back(open(store, options));
    }
    Scratch store{GetParam()};
    std::int64_t now = 1'000'000;
    std::vector<Core> cores;
};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(SharedThrottle);
INSTANTIATE_TEST_SUITE_P(Stores, SharedThrottle, ::testing::ValuesIn([] {
                             auto all = kinds();
                             std::erase(all, Kind::sqlite);  // one process's lists
                             return all;
                         }()),
                         kind_name);

TEST_P(SharedThrottle, OneLimitForEveryServerOnTheStore) {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(run(cores[i % 2].throttle("10.0.0.1"))) << i;
    for (const Core& core : cores) {
        auto refused = run(core.throttle("10.0.0.1"));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::busy);
    }
    EXPECT_TRUE(run(cores[1].throttle("10.0.0.2")));  // a list per client
    now += 59;
    EXPECT_FALSE(run(cores[0].throttle("10.0.0.1")));
    now += 1;  // a minute after them, the 24 have left the window
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(run(cores[i % 2].throttle("10.0.0.1"))) << i;
    EXPECT_FALSE(run(cores[1].throttle("10.0.0.1")));
    // Refusals take no place: once the window has moved on, the client is in.
    now += 60;
    EXPECT_TRUE(run(cores[0].throttle("10.0.0.1")));
}

// Admissions racing through both servers: exactly the limit is admitted.
TEST_P(SharedThrottle, RacingAttemptsAdmitExactlyTheLimit) {
    std::vector<std::future<std::expected<void, Failure>>> attempts;
    for (int i = 0; i < 40; ++i)
        attempts.push_back(
            asio::co_spawn(runtime(), cores[i % 2].throttle("10.0.0.9"), asio::use_future));
    int admitted = 0;
    for (auto& a : attempts) admitted += a.get().has_value();
    EXPECT_EQ(admitted, 24);
}

// The store's table of clients stays bounded: a server forgets the clients
// whose attempts have all left the window, then, beyond the limit, the least
// recently seen (on its first admission, and every so often after).
TEST_P(SharedThrottle, ForgetsLapsedClientsThenTheLeastRecentlySeen) {
    ASSERT_TRUE(run(cores[0].throttle("10.0.0.1")));
    Raw raw(store);
    // The limit's worth of clients seen a second ago, ten seen half a minute
    // ago, and a hundred long lapsed.
    const std::string at = std::to_string(now);
    ASSERT_TRUE(
        raw.exec("INSERT INTO sign_in_attempts(client,times,admitted,last) "
                 "SELECT 'r' || n, ARRAY[" +
                 at + "::bigint], TRUE, " + at +
                 " - CASE WHEN n <= 10 "
                 "THEN 30 ELSE 1 END FROM generate_series(1," +
                 std::to_string(Attempts::clients_limit + 10) +
                 ") n;"
                 "INSERT INTO sign_in_attempts(client,times,admitted,last) "
                 "SELECT 'old' || n, ARRAY[0::bigint], TRUE, 0 FROM generate_series(1,100) n"));
    Core::Options options;
    options.clock = [this] { return std::expected<std::int64_t, Error>(now); };
    Core fresh = open(store, options);
    ASSERT_TRUE(run(fresh.throttle("10.0.0.2")));
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sign_in_attempts WHERE client LIKE 'old%'"), 0);
    // The limit kept, then the newcomer; the least recently seen went.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sign_in_attempts"),
              static_cast<std::int64_t>(Attempts::clients_limit) + 1);
    EXPECT_EQ(
        raw.integer("SELECT count(*) FROM sign_in_attempts WHERE last=" + std::to_string(now - 30)),
        0);
    EXPECT_TRUE(run(fresh.throttle("10.0.0.1")));  // still counted: one attempt so far
    EXPECT_EQ(raw.text("SELECT cardinality(times) FROM sign_in_attempts WHERE client='10.0.0.1'"),
              "2");
}

}  // namespace
}  // namespace tovik
