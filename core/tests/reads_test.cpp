// Reads run one after another on a SQLite store share one transaction: each is
// answered as it would be alone, a write or a failure among them ends the
// shared transaction, the sharing stops at its bound, and no transaction is
// left open once the executor has nothing more to run.
#include "support.hpp"

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <string>
#include <vector>

namespace tovik {
namespace {

using namespace tovik::testing;
namespace asio = boost::asio;

// Another connection to the file, as another process holds one, that waits
// for no lock.
class Other {
  public:
    explicit Other(const std::filesystem::path& file) {
        const std::u8string name = file.u8string();
        EXPECT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 0);
    }
    ~Other() { sqlite3_close(db_); }
    Other(const Other&) = delete;
    Other& operator=(const Other&) = delete;

    int exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
    // Whether a connection holds the file locked: no exclusive lock is to be had.
    bool locked() {
        const int begun = exec("BEGIN EXCLUSIVE");
        if (begun == SQLITE_OK) exec("ROLLBACK");
        return begun == SQLITE_BUSY;
    }

  private:
    sqlite3* db_ = nullptr;
};

std::string told(const Outcome& outcome) {
    if (!outcome) return "error " + model::write(outcome.error().error);
    if (!*outcome) return "null";
    return model::write(*outcome);
}

// One step: whose slot (an index into the slots), and what.
struct Step {
    std::size_t who;
    Action action;
};

// The steps, all handed to one thread before it starts, so that they run back
// to back in order; `between(i)` runs after step i. Gives what each was told;
// the slots are left as the steps left them.
std::vector<std::string> together(const Core& core, std::vector<std::string>& slots,
                                  const std::vector<Step>& steps,
                                  const std::function<void(std::size_t)>& between = {}) {
    asio::io_context io;
    std::vector<std::string> out(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                out[i] = told(co_await core.execute(slots[steps[i].who], steps[i].action));
            },
            asio::detached);
        if (between) asio::post(io, [&between, i] { between(i); });
    }
    io.run();
    return out;
}

// Four accounts, a session each, and two more slots: one whose session has
// lapsed and one no session ever had.
class Reads : public ::testing::Test {
  protected:
    static constexpr std::size_t lapsed = 4, unknown = 5;

    void SetUp() override {
        Core core = open(file);
        for (const char* who : {"ann", "bob", "cid", "dan", "eve"}) {
            std::string& slot = slots.emplace_back();
            auto made = run(core.execute(slot, action::Register{who, secret(who), who, "Home"}));
            ASSERT_TRUE(made && *made);
        }
        slots.push_back(std::string(64, 'f'));
        Raw(file).exec(
            "UPDATE sessions SET expires_at=1 WHERE account_id="
            "(SELECT id FROM accounts WHERE username='eve')");
    }
    // Reads shared without a bound in time: the cases count on none.
    static Core::Options shared(std::size_t reads = 16) {
        Core::Options options;
        options.reads = reads;
        options.reads_for = std::chrono::hours(1);
        options.busy = std::chrono::milliseconds(0);
        return options;
    }
    static Action current() { return action::Current{}; }

    Folder folder;
    std::filesystem::path file = folder / "workspace.sqlite3";
    std::vector<std::string> slots;
};

TEST_F(Reads, TogetherEachIsAnsweredAsAlone) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"reads of four accounts",
         {{0, current()},
          {1, current()},
          {2, current()},
          {3, current()},
          {0, current()},
          {1, current()}}},
        {"a lapsed and an unknown session among them",
         {{0, current()},
          {lapsed, current()},
          {1, current()},
          {unknown, current()},
          {0, current()},
          {lapsed, current()}}},
        {"a sign-out among them",
         {{0, current()}, {1, current()}, {0, action::Logout{}}, {0, current()}, {1, current()}}},
        {"a change among them",
         {{0, current()}, {1, action::Profile{"Bob Two"}}, {1, current()}, {0, current()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each way on its own copy of the store, with the same sessions.
        Folder copies;
        std::filesystem::copy_file(file, copies / "alone.sqlite3");
        std::filesystem::copy_file(file, copies / "shared.sqlite3");
        std::vector<std::string> alone_slots = slots, shared_slots = slots;
        Core::Options one_each = shared(1);
        auto alone = together(open(copies / "alone.sqlite3", one_each), alone_slots, c.steps);
        auto with = together(open(copies / "shared.sqlite3", shared()), shared_slots, c.steps);
        EXPECT_EQ(with, alone);
        EXPECT_EQ(shared_slots, alone_slots);
    }
}

// Between two reads the file stays read-locked, as one transaction spans both;
// a write, and the bound of reads, end it; once nothing is left to run,
// nothing holds the file.
TEST_F(Reads, OneLockSpansThemUpToTheBound) {
    struct Case {
        const char* name;
        std::size_t reads;
        std::vector<Step> steps;
        std::vector<bool> held;  // after each step
    };
    std::vector<Step> many;
    std::vector<bool> every_third;
    for (std::size_t i = 0; i < 9; ++i) {
        many.push_back({i % 4, current()});
        every_third.push_back((i + 1) % 3 != 0);
    }
    const std::vector<Case> cases = {
        {"reads", 16, {{0, current()}, {1, current()}, {2, current()}}, {true, true, true}},
        {"three at most", 3, many, every_third},
        {"a write between",
         16,
         {{0, current()},
          {1, current()},
          {2, action::Profile{"Cid Two"}},
          {3, current()},
          {0, current()}},
         {true, true, false, true, true}},
        {"a sign-out between",
         16,
         {{0, current()}, {1, action::Logout{}}, {2, current()}},
         {true, false, true}},
        {"each its own", 1, {{0, current()}, {1, current()}}, {false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core core = open(file, shared(c.reads));
        Other other(file);
        std::vector<std::string> mine = slots;
        std::vector<bool> held(c.steps.size());
        auto answers =
            together(core, mine, c.steps, [&](std::size_t i) { held[i] = other.locked(); });
        EXPECT_EQ(held, c.held);
        for (const auto& answer : answers) EXPECT_FALSE(answer.starts_with("error")) << answer;
        EXPECT_FALSE(other.locked()) << "a transaction was left open";
    }
}

// Another process's write waits for the shared transaction to end: a read
// that joins it still answers (it needs no lock of its own); the write of
// this process then ends it, and it and the read after it meet the other
// process's lock and fail; the reads after that lock is gone answer, and
// nothing is left open.
TEST_F(Reads, AFailureAmongThemEndsTheirTransaction) {
    Core core = open(file, shared());
    Other other(file);
    std::vector<std::string> mine = slots;
    const std::vector<Step> steps = {{0, current()},
                                     {1, current()},
                                     {2, action::Profile{"Cid"}},
                                     {3, current()},
                                     {0, current()}};
    int committed = -1;
    auto answers = together(core, mine, steps, [&](std::size_t i) {
        if (i == 0) {
            ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
            ASSERT_EQ(other.exec("UPDATE accounts SET display_name='Other'"), SQLITE_OK);
            committed = other.exec("COMMIT");
        }
        if (i == 3) other.exec("ROLLBACK");
    });
    EXPECT_EQ(committed, SQLITE_BUSY);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[1].find("\"name\":\"bob\"") != std::string::npos) << answers[1];
    EXPECT_EQ(answers[2], "error " + model::write(Error::internal));
    EXPECT_EQ(answers[3], "error " + model::write(Error::internal));
    EXPECT_TRUE(answers[4].find("\"name\":\"ann\"") != std::string::npos) << answers[4];
    EXPECT_FALSE(other.locked()) << "a transaction was left open";
}

}  // namespace
}  // namespace tovik
