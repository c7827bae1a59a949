#include "tovik/turns.hpp"

#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovik::testing {
namespace {

// A throw where an action runs answers that action with `internal`; the
// actions queued behind it on the same Turns still run.
TEST(Turns, AThrowAnswersItsActionAndTheQueueGoesOn) {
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
        ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Outcome thrown = first.get();
        ASSERT_FALSE(thrown);
        EXPECT_EQ(thrown.error(), Error::internal);
        Outcome after = second.get();
        ASSERT_TRUE(after);
        EXPECT_FALSE(*after);
        EXPECT_EQ(turns.waiting(), 0u);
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

}  // namespace
}  // namespace tovik::testing
