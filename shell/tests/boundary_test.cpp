// The desktop's exception boundary: a callback that throws is answered
// `internal` where a call awaits its reply, and otherwise ends the program
// with its cause on standard error.
#include "platform/boundary.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace tovik::platform;

// One row of the table: the work to run, then what must come of it. The work is handed the settle
// callback, so a row can answer by itself before it throws.
struct AnsweredCase {
    const char* name;
    std::function<void(const std::function<void(bool, std::string)>&)> work;
    std::vector<std::pair<bool, std::string>> settled;
    std::string log;  // what reaches standard error
};

// Runs each row through answered() and compares both traces it leaves, the standard error text and
// the list of settlements. Reaching the next row shows that the throw was contained.
TEST(Boundary, AThrowWhereACallAwaitsItsReplyRejectsItInternalAndGoesOn) {
    const std::vector<AnsweredCase> cases = {
        {"work that throws nothing is left as it is",
         [](const auto& settle) { settle(true, "{}"); },
         {{true, "{}"}},
         ""},
        {"a standard exception is answered internal and logged",
         [](const auto&) { throw std::runtime_error("the disk is on fire"); },
         {{false, R"("internal")"}},
         "TOVIK: a page call failed: the disk is on fire; answered internal\n"},
        {"an exception of another type is answered the same",
         [](const auto&) { throw 7; },
         {{false, R"("internal")"}},
         "TOVIK: a page call failed: an exception of unknown type; answered internal\n"},
        {"the log keeps one line of the cause",
         [](const auto&) { throw std::runtime_error("first line\nsecond line"); },
         {{false, R"("internal")"}},
         "TOVIK: a page call failed: first line; answered internal\n"},
        {"a long cause is cut",
         [](const auto&) { throw std::runtime_error(std::string(1000, 'x')); },
         {{false, R"("internal")"}},
         "TOVIK: a page call failed: " + std::string(300, 'x') + "; answered internal\n"},
        // The layers' Settle keeps the first answer; the boundary offers its own.
        {"a throw after the work settled still answers",
         [](const auto& settle) {
             // Two entries are expected for this row, the work's own answer first and the internal
             // one after it.
             settle(true, "1");
             throw std::runtime_error("late");
         },
         {{true, "1"}, {false, R"("internal")"}},
         "TOVIK: a page call failed: late; answered internal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<bool, std::string>> settled;
        // Appends instead of overwriting, so the order and number of answers count: one too many
        // or one missing fails the row.
        const std::function<void(bool, std::string)> settle = [&](bool ok, std::string json) {
            settled.emplace_back(ok, std::move(json));
        };
        // Capture starts just before the call and ends before the comparison, so each log holds
        // the output of one row only.
        testing::internal::CaptureStderr();
        answered("a page call", settle, [&] { c.work(settle); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(settled, c.settled);
    }
}

// Covers both kinds of callback: the value 42 comes back unchanged, and one that returns nothing
// is run exactly once.
TEST(Boundary, GivesWhatTheCallbackGivesWhenNothingThrows) {
    EXPECT_EQ(guarded("a source", [] { return 42; }), 42);
    int runs = 0;
    guarded("a signal handler", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

// Each statement runs in a child process whose standard error must match the pattern, so the test
// program itself lives on.
TEST(BoundaryDeathTest, AThrowAnywhereElseEndsTheProgramWithItsCause) {
    EXPECT_DEATH(guarded("the window procedure",
                         []() -> long { throw std::runtime_error("the window is gone"); }),
                 "TOVIK: the window procedure failed: the window is gone");
    // An answer that cannot be given leaves the call unanswerable.
    const auto throwing = [](bool, std::string) { throw std::runtime_error("no memory"); };
    // The work's throw makes answered() offer the internal answer, and settle then throws as well.
    // The cause looked for is that second one, "no memory", not "first".
    EXPECT_DEATH(answered("a page call", throwing, [] { throw std::runtime_error("first"); }),
                 "TOVIK: a page call failed: no memory");
}

}  // namespace
