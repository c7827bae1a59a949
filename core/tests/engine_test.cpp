#include "store/pool.hpp"
#include "support.hpp"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tovik {
namespace {

using namespace tovik::testing;

class Execute : public Engine {};
INSTANTIATE_TEST_SUITE_P(Stores, Execute, ::testing::ValuesIn(kinds()), kind_name);

// Cases about SQLite's file locks.
class SqliteExecute : public Engine {};
INSTANTIATE_TEST_SUITE_P(Stores, SqliteExecute, ::testing::Values(Kind::sqlite), kind_name);

TEST_P(Execute, CurrentWithoutLiveSessionIsNoViewAndEmptiesTheSlot) {
    std::string ann = signup("ann");
    Raw(store).exec("UPDATE sessions SET expires_at=0");
    for (std::string slot : {std::string(), auth::random(), ann}) {
        auto outcome = execute(slot, action::Current{});
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(slot, "");
    }
}

// A failed statement's cause comes up with the outcome, in the store's words
// and naming the statement, never a value bound to it: tables lost under a
// running core, met by a write's batch of reads and by a reading action.
TEST_P(Execute, AFailedStatementsCauseComesWithTheOutcome) {
    std::string ann = signup("ann");
    struct Case {
        const char* table;
        Action action;
    } cases[] = {
        {"activity", action::Profile{"Ann Lee"}},
        {"sessions", action::Current{}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.table);
        ASSERT_TRUE(Raw(store).exec(std::string("DROP TABLE ") + c.table));
        std::string slot = ann;
        auto outcome = execute(slot, c.action);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::internal);
        const std::string& cause = outcome.error().cause;
        if (sqlite())
            EXPECT_THAT(cause, ::testing::StartsWith("SQLite 1: no such table: " +
                                                     std::string(c.table) + " in \"SELECT "));
        else
            EXPECT_THAT(cause, ::testing::StartsWith("PostgreSQL 42P01: relation \"" +
                                                     std::string(c.table) + "\" does not exist"));
        EXPECT_THAT(cause, ::testing::Not(::testing::HasSubstr("Ann Lee")));
        EXPECT_THAT(cause, ::testing::Not(::testing::HasSubstr(auth::digest(ann))));
    }
}

TEST_P(Execute, SessionLapsesAtItsExpiryTime) {
    std::string ann = signup("ann");
    Raw raw(store);
    // Valid while expires_at lies ahead, expired from that second on.
    raw.exec("UPDATE sessions SET expires_at=" + std::to_string(now() + 60));
    std::string slot = ann;
    auto live = execute(slot, action::Current{});
    ASSERT_TRUE(live && *live);
    EXPECT_EQ(slot, ann);

    raw.exec("UPDATE sessions SET expires_at=" + std::to_string(now()));
    auto lapsed = execute(slot, action::Current{});
    ASSERT_TRUE(lapsed);
    EXPECT_FALSE(*lapsed);
    EXPECT_EQ(slot, "");
}

TEST_P(Execute, CurrentChangesNoRow) {
    std::string ann = signup("ann");
    const std::string query = "SELECT * FROM sessions";
    auto before = Raw(store).rows(query);
    auto view = expect_view(ann, action::Current{});
    EXPECT_EQ(view.username, "ann");
    EXPECT_EQ(Raw(store).rows(query), before);
}

TEST_P(Execute, SessionKindsNeedASession) {
    std::string ann = signup("ann");
    const std::string active = expect_view(ann, action::Current{}).active;
    const std::vector<Action> actions = {action::Profile{"New"}, action::Create{"More"},
                                         action::Switch{active}, action::Rename{active, "Renamed"},
                                         action::Shortcuts{active, {"apps"}}};
    for (std::string token : {std::string(), auth::random(), std::string("not a token")}) {
        for (const auto& action : actions) {
            SCOPED_TRACE(action.index());
            std::string slot = token;
            auto outcome = execute(slot, action);
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), Error::unauthorized);
            EXPECT_EQ(slot, token);
        }
    }
    EXPECT_EQ(count("workspaces"), 1);
    EXPECT_EQ(count("activity"), 1);
}

TEST_P(Execute, StoresOnlyTheTokenDigest) {
    std::string ann = signup("ann");
    EXPECT_EQ(ann.size(), 64u);
    EXPECT_EQ(ann.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto stored = Raw(store).text("SELECT digest FROM sessions");
    EXPECT_EQ(stored, auth::digest(ann));
    EXPECT_NE(stored, ann);
}

TEST_P(Execute, WorkspacesAreListedInByteOrder) {
    std::string ann = signup("ann", "beta");
    for (const char* name : {"Beta", "alpha", "Alpha", "beta"})
        expect_view(ann, action::Create{name});
    auto view = expect_view(ann, action::Current{});
    std::vector<std::string> names;
    for (const auto& w : view.workspaces) names.push_back(w.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Beta", "alpha", "beta", "beta"}));
    // Equal names fall back to the identifier.
    EXPECT_LT(view.workspaces[3].id, view.workspaces[4].id);
}

TEST_P(Execute, ActivityShowsTheFiveNewest) {
    std::string ann = signup("ann");
    const std::string active = expect_view(ann, action::Current{}).active;
    Raw raw(store);
    raw.exec("DELETE FROM activity");
    // Seven entries; two pairs share a second and are ordered by identifier.
    struct Entry {
        const char* id;
        std::int64_t at;
    } entries[] = {{"e1", 100}, {"e2", 200}, {"e3", 300}, {"e4", 300},
                   {"e5", 400}, {"e6", 500}, {"e7", 500}};
    for (const auto& e : entries)
        ASSERT_TRUE(raw.exec("INSERT INTO activity VALUES ('" + std::string(e.id) + "','" + active +
                             "','" + e.id + "'," + std::to_string(e.at) + ")"));
    auto view = expect_view(ann, action::Current{});
    std::vector<Event> expected = {{"e7", 500}, {"e6", 500}, {"e5", 400}, {"e4", 300}, {"e3", 300}};
    EXPECT_EQ(view.activity, expected);

    raw.exec("DELETE FROM activity");
    EXPECT_TRUE(expect_view(ann, action::Current{}).activity.empty());
}

// A failure late in the call, after login has replaced the caller's session,
// must leave the old session and the slot as they were.
TEST_P(Execute, FailedLoginLeavesSessionsAndSlotUnchanged) {
    std::string ann = signup("ann");
    std::string second;
    expect_view(second, action::Login{"ann", secret("ann")});
    const std::string query = "SELECT * FROM sessions ORDER BY digest";
    auto before = Raw(store).rows(query);
    ASSERT_EQ(before.size(), 2u);

    // View assembly reads activity; hide the table from it for one call.
    ASSERT_TRUE(Raw(store).exec("ALTER TABLE activity RENAME TO hidden"));
    std::string slot = second;
    auto outcome = execute(slot, action::Login{"ann", secret("ann")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, second);
    ASSERT_TRUE(Raw(store).exec("ALTER TABLE hidden RENAME TO activity"));

    EXPECT_EQ(Raw(store).rows(query), before);
    EXPECT_EQ(expect_view(slot, action::Current{}).username, "ann");
}

// A reader that keeps its shared lock makes the commit fail once the busy
// timeout (5 s) runs out; the assembled view is then thrown away.
TEST_P(SqliteExecute, FailedCommitLeavesSlotAndStoreUnchanged) {
    std::string ann = signup("ann");
    const std::string query = "SELECT * FROM sessions";
    const auto before = Raw(store).rows(query);
    Raw reader(store);
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(reader.integer("SELECT count(*) FROM sessions"), 1);
    std::string slot = ann;
    auto outcome = execute(slot, action::Login{"ann", secret("ann")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, ann);
    ASSERT_TRUE(reader.exec("COMMIT"));
    EXPECT_EQ(Raw(store).rows(query), before);
    // The connection went back without a transaction left open on it.
    EXPECT_EQ(expect_view(slot, action::Current{}).username, "ann");
}

TEST_P(Execute, FailedWriteRollsBackTheWholeAction) {
    std::string ann = signup("ann");
    const View before = expect_view(ann, action::Current{});
    // The switch that follows a create fails at its last write.
    ASSERT_TRUE(Raw(store).exec(
        sqlite() ? "CREATE TRIGGER refuse BEFORE UPDATE OF preferred ON memberships "
                   "WHEN NEW.preferred=1 BEGIN SELECT RAISE(ABORT,'refused'); END"
                 : "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE EXCEPTION 'refused'; END$$;"
                   "CREATE TRIGGER refuse BEFORE UPDATE OF preferred ON memberships "
                   "FOR EACH ROW WHEN (NEW.preferred=1) EXECUTE FUNCTION refuse()"));
    std::string slot = ann;
    auto outcome = execute(slot, action::Create{"Doomed"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, ann);
    EXPECT_EQ(count("workspaces"), 1);
    EXPECT_EQ(count("memberships"), 1);
    EXPECT_EQ(count("activity"), 1);
    ASSERT_TRUE(
        Raw(store).exec(sqlite() ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON memberships"));
    EXPECT_EQ(expect_view(slot, action::Current{}), before);
}

TEST_P(Execute, MissingAccountRowIsInternal) {
    std::string ann = signup("ann");
    // A session whose account row vanished under it (foreign keys off for this edit).
    Raw raw(store);
    ASSERT_TRUE(raw.foreign_keys(false));
    ASSERT_TRUE(raw.exec("DELETE FROM accounts"));
    auto outcome = execute(ann, action::Current{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
}

// Another connection's write lock ("BEGIN IMMEDIATE", as a second server or a
// sqlite3 shell takes it), held until released.
class WriteLock {
  public:
    explicit WriteLock(const std::filesystem::path& file) : raw_(file) {
        EXPECT_TRUE(raw_.exec("BEGIN IMMEDIATE"));
    }
    ~WriteLock() { release(); }
    void release() {
        if (!held_) return;
        EXPECT_TRUE(raw_.exec("ROLLBACK"));
        held_ = false;
    }

  private:
    Raw raw_;
    bool held_ = true;
};

// Actions that write while another process holds the write lock, and what
// each leaves in the store.
struct Locked {
    const char* what;
    std::function<Action()> action;
    bool signed_in;  // run with ann's slot, else with an empty one
    const char* query;
    const char* written;  // the query's answer once the action is done
};

const Locked locked_cases[] = {
    {"profile", [] { return Action(action::Profile{"Waited"}); }, true,
     "SELECT display_name FROM accounts", "Waited"},
    {"create", [] { return Action(action::Create{"Later"}); }, true,
     "SELECT count(*) FROM workspaces WHERE name='Later'", "1"},
    {"login",
     [] {
         return Action(action::Login{"ann", secret("ann")});
     },
     false, "SELECT count(*) FROM sessions", "2"},
    {"register",
     [] {
         return Action(action::Register{"bob", secret("bob"), "Bob", "Home"});
     },
     false, "SELECT count(*) FROM accounts", "2"},
};

// The store's own settings (a busy timeout of seconds): a write that finds the
// file locked waits for it, also when its transaction would otherwise start
// with a read, and succeeds once the lock goes about a second later. Reading
// the view is not held up by a write lock at all.
TEST_P(SqliteExecute, WritesWaitOutAWriteLockHeldElsewhere) {
    using namespace std::chrono_literals;
    for (const auto& c : locked_cases) {
        SCOPED_TRACE(c.what);
        core = Core{};  // a fresh store for each
        std::filesystem::remove(store.file());
        core = open(store.file());
        std::string ann = signup("ann");
        std::string slot = c.signed_in ? ann : std::string();
        WriteLock lock(store.file());

        std::string reader = ann;
        EXPECT_EQ(expect_view(reader, action::Current{}).username, "ann");

        auto pending = boost::asio::co_spawn(runtime(), core.execute(slot, c.action()),
                                             boost::asio::use_future);
        EXPECT_EQ(pending.wait_for(1s), std::future_status::timeout)
            << "answered while the lock was held";
        lock.release();
        auto outcome = pending.get();
        ASSERT_TRUE(outcome) << "error " << static_cast<int>(outcome.error().error);
        EXPECT_TRUE(*outcome);
        EXPECT_EQ(Raw(store).text(c.query), c.written);
    }
}

// Held past the busy timeout, the lock makes each of them `internal`, with
// nothing written and the slot as it was.
TEST_P(SqliteExecute, WritesLockedOutPastTheBusyTimeoutWriteNothing) {
    using namespace std::chrono_literals;
    Core::Options options;
    options.busy = 200ms;
    core = open(store.file(), options);
    std::string ann = signup("ann");
    const std::string everything =
        "SELECT (SELECT group_concat(display_name) FROM accounts),"
        "(SELECT count(*) FROM workspaces),(SELECT count(*) FROM memberships),"
        "(SELECT group_concat(digest) FROM sessions),(SELECT count(*) FROM activity)";
    const auto before = Raw(store).rows(everything);
    for (const auto& c : locked_cases) {
        SCOPED_TRACE(c.what);
        std::string slot = c.signed_in ? ann : std::string();
        const std::string was = slot;
        WriteLock lock(store.file());
        auto outcome = execute(slot, c.action());
        lock.release();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::internal);
        EXPECT_EQ(slot, was);
        EXPECT_EQ(Raw(store).rows(everything), before);
    }
}

}  // namespace
}  // namespace tovik
