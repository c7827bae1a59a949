#include "tovik/turns.hpp"

#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::testing {
namespace {

// A throw where an action runs answers that action with `internal`; the
// actions queued behind it on the same Turns still run.
TEST(Turns, AThrowAnswersItsActionAndTheQueueGoesOn) {
    // The thrown int derives from no exception class, so `catch (const std::exception&)` alone
    // would miss it.
    const struct {
        const char* what;
        std::function<void()> raise;
    } cases[] = {
        {"a library's exception", [] { throw std::runtime_error("thrown"); }},
        {"running out of memory", [] { throw std::bad_alloc(); }},
        {"something not an exception", [] { throw 7; }},
    };
    Folder folder;
    Core core = open(folder / "workspace.sqlite3");
    Turns turns(core);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first_slot, second_slot;
        auto first = boost::asio::co_spawn(
            runtime(),
            turns.execute(first_slot, action::Current{}, {}, {}, [&](Outcome&) { c.raise(); }),
            boost::asio::use_future);
        auto second = boost::asio::co_spawn(
            runtime(), turns.execute(second_slot, action::Current{}), boost::asio::use_future);
        // The time limit turns a stuck queue into a failure instead of a hang.
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // With use_future, an exception that escaped the coroutine would be rethrown by get().
        Outcome thrown = first.get();
        ASSERT_FALSE(thrown);
        EXPECT_EQ(thrown.error(), Error::internal);
        Outcome after = second.get();
        ASSERT_TRUE(after);
        // Success without a view: the slot is empty, so nobody is signed in.
        EXPECT_FALSE(*after);
        EXPECT_EQ(turns.waiting(), 0u);
    }
}

// A call that finds no action queued and is told to run where it is starts its
// action at once, ahead of what its thread already has queued (requests read
// meanwhile, say); told nothing, its action waits its turn on the executor.
TEST(Turns, AnActionRunWhereItIsCalledStartsAtOnce) {
    const struct {
        const char* name;
        bool here;
        std::vector<std::string> order;
    } cases[] = {
        {"where it is called", true, {"action", "queued before"}},
        {"on the Turns' executor", false, {"queued before", "action"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Turns turns(Core{}, io.get_executor());
        std::vector<std::string> order;
        std::string slot;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                boost::asio::post(io, [&] { order.push_back("queued before"); });
                boost::asio::any_io_executor where;
                if (c.here) where = co_await boost::asio::this_coro::executor;
                co_await turns.execute(
                    slot, action::Current{}, {}, {}, [&](Outcome&) { order.push_back("action"); },
                    where);
            },
            boost::asio::detached);
        io.run();
        EXPECT_EQ(order, c.order);
    }
}

// Two callers sharing one thread take turns action by action: the second's one
// action runs after the first's first, not behind all of its queue.
TEST(Turns, CallersTakeTurnsActionByAction) {
    Folder folder;
    Core core = open(folder / "workspace.sqlite3");
    boost::asio::io_context io;
    Turns first(core, io.get_executor()), second(core, io.get_executor());
    std::vector<std::string> ran;
    auto record = [&ran](const char* who) { return [&ran, who](Outcome&) { ran.push_back(who); }; };
    std::string slots[4];
    for (int i = 0; i < 3; ++i)
        boost::asio::co_spawn(io,
                              first.execute(slots[i], action::Current{}, {}, {}, record("first")),
                              boost::asio::detached);
    boost::asio::co_spawn(io, second.execute(slots[3], action::Current{}, {}, {}, record("second")),
                          boost::asio::detached);
    io.run();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "first", "first"}));
}

// What a token's answers say about its account, and when that is forgotten.
TEST(Turns, LaneKeysLearnATokensAccountFromItsAnswers) {
    View view;
    view.username = "ann";
    const Outcome with_view = std::optional<View>(view);
    const struct {
        const char* what;
        Outcome later;           // the token's next answer, after one with a view
        std::string_view after;  // the slot it leaves
        bool still_ann;
    } cases[] = {
        {"another view", with_view, "t1", true},
        {"an action refused", std::unexpected(Error::forbidden), "t1", true},
        {"a store failure", std::unexpected(Error::internal), "t1", true},
        {"a session no longer valid", std::unexpected(Error::unauthorized), "t1", false},
        {"a sign-out", std::optional<View>(), "", false},
        {"a sign-in that replaced the token", with_view, "t2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LaneKeys keys;
        EXPECT_EQ(keys.lane("t1"), "tt1");
        keys.learn("", "t1", with_view);
        EXPECT_EQ(keys.lane("t1"), "aann");
        keys.learn("t1", c.after, c.later);
        EXPECT_EQ(keys.lane("t1"), c.still_ann ? "aann" : "tt1");
        // A cookie that holds an account's key is a token all the same.
        EXPECT_EQ(keys.lane("aann"), "taann");
    }
    LaneKeys one(1);
    one.learn("", "t1", with_view);
    one.learn("", "t2", with_view);
    EXPECT_EQ(one.lane("t1"), "tt1");
    EXPECT_EQ(one.lane("t2"), "aann");
}

// Three sessions of one account with an action each, queued before another
// account's one, as a server keeps them (a Turns per lane key): the other
// account's action runs after the first of theirs, not behind all three.
TEST(Turns, AnAccountsSessionsTakeOneTurnBetweenOthers) {
    Folder folder;
    Core core = open(folder / "workspace.sqlite3");
    LaneKeys keys;
    Turns signing(core, {}, &keys);
    std::string heavy[3], light;
    ASSERT_TRUE(
        run(signing.execute(heavy[0], action::Register{"heavy", secret("heavy"), "H", "Home"})));
    for (int i = 1; i < 3; ++i)
        ASSERT_TRUE(run(signing.execute(heavy[i], action::Login{"heavy", secret("heavy")})));
    ASSERT_TRUE(
        run(signing.execute(light, action::Register{"light", secret("light"), "L", "Home"})));

    boost::asio::io_context io;
    std::map<std::string, std::unique_ptr<Turns>> lanes;
    auto lane = [&](const std::string& token) -> Turns& {
        auto& turns = lanes[keys.lane(token)];
        if (!turns) turns = std::make_unique<Turns>(core, io.get_executor(), &keys);
        return *turns;
    };
    std::vector<std::string> ran;
    auto read = [&](std::string& slot) {
        boost::asio::co_spawn(
            io,
            lane(slot).execute(slot, action::Current{}, {}, {},
                               [&ran](Outcome& outcome) {
                                   ran.push_back(outcome && *outcome ? (*outcome)->username : "?");
                               }),
            boost::asio::detached);
    };
    for (auto& slot : heavy) read(slot);
    read(light);
    io.run();
    EXPECT_EQ(ran, (std::vector<std::string>{"heavy", "light", "heavy", "heavy"}));
}

}  // namespace
}  // namespace tovik::testing
