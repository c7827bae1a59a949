#include "support.hpp"

#include <gmock/gmock.h>

namespace tovik {
namespace {

using namespace tovik::testing;

class Execute : public Engine {};

TEST_F(Execute, CurrentWithoutLiveSessionIsNoViewAndEmptiesTheSlot) {
    std::string ann = signup("ann");
    Raw(file).exec("UPDATE sessions SET expires_at=0");
    for (std::string slot : {std::string(), auth::random(), ann}) {
        auto outcome = execute(slot, action::Current{});
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(slot, "");
    }
}

TEST_F(Execute, SessionLapsesAtItsExpiryTime) {
    std::string ann = signup("ann");
    Raw raw(file);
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

TEST_F(Execute, CurrentChangesNoRow) {
    std::string ann = signup("ann");
    const std::string query = "SELECT * FROM sessions";
    auto before = Raw(file).rows(query);
    auto view = expect_view(ann, action::Current{});
    EXPECT_EQ(view.username, "ann");
    EXPECT_EQ(Raw(file).rows(query), before);
}

TEST_F(Execute, SessionKindsNeedASession) {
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

TEST_F(Execute, StoresOnlyTheTokenDigest) {
    std::string ann = signup("ann");
    EXPECT_EQ(ann.size(), 64u);
    EXPECT_EQ(ann.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto stored = Raw(file).text("SELECT digest FROM sessions");
    EXPECT_EQ(stored, auth::digest(ann));
    EXPECT_NE(stored, ann);
}

TEST_F(Execute, WorkspacesAreListedInByteOrder) {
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

TEST_F(Execute, ActivityShowsTheFiveNewest) {
    std::string ann = signup("ann");
    const std::string active = expect_view(ann, action::Current{}).active;
    Raw raw(file);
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
TEST_F(Execute, FailedLoginLeavesSessionsAndSlotUnchanged) {
    std::string ann = signup("ann");
    std::string second;
    expect_view(second, action::Login{"ann", secret("ann")});
    const std::string query = "SELECT * FROM sessions ORDER BY digest";
    auto before = Raw(file).rows(query);
    ASSERT_EQ(before.size(), 2u);

    // View assembly reads activity; hide the table from it for one call.
    ASSERT_TRUE(Raw(file).exec("ALTER TABLE activity RENAME TO hidden"));
    std::string slot = second;
    auto outcome = execute(slot, action::Login{"ann", secret("ann")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, second);
    ASSERT_TRUE(Raw(file).exec("ALTER TABLE hidden RENAME TO activity"));

    EXPECT_EQ(Raw(file).rows(query), before);
    EXPECT_EQ(expect_view(slot, action::Current{}).username, "ann");
}

// A reader that keeps its shared lock makes the commit fail once the busy
// timeout (5 s) runs out; the assembled view is then thrown away.
TEST_F(Execute, FailedCommitLeavesSlotAndStoreUnchanged) {
    std::string ann = signup("ann");
    const std::string query = "SELECT * FROM sessions";
    const auto before = Raw(file).rows(query);
    Raw reader(file);
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(reader.integer("SELECT count(*) FROM sessions"), 1);
    std::string slot = ann;
    auto outcome = execute(slot, action::Login{"ann", secret("ann")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, ann);
    ASSERT_TRUE(reader.exec("COMMIT"));
    EXPECT_EQ(Raw(file).rows(query), before);
    // The connection went back without a transaction left open on it.
    EXPECT_EQ(expect_view(slot, action::Current{}).username, "ann");
}

TEST_F(Execute, FailedWriteRollsBackTheWholeAction) {
    std::string ann = signup("ann");
    const View before = expect_view(ann, action::Current{});
    // The switch that follows a create fails at its last write.
    ASSERT_TRUE(
        Raw(file).exec("CREATE TRIGGER refuse BEFORE UPDATE OF preferred ON memberships "
                       "WHEN NEW.preferred=1 BEGIN SELECT RAISE(ABORT,'refused'); END"));
    std::string slot = ann;
    auto outcome = execute(slot, action::Create{"Doomed"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, ann);
    EXPECT_EQ(count("workspaces"), 1);
    EXPECT_EQ(count("memberships"), 1);
    EXPECT_EQ(count("activity"), 1);
    ASSERT_TRUE(Raw(file).exec("DROP TRIGGER refuse"));
    EXPECT_EQ(expect_view(slot, action::Current{}), before);
}

TEST_F(Execute, MissingAccountRowIsInternal) {
    std::string ann = signup("ann");
    // A session whose account row vanished under it (foreign keys off for this edit).
    Raw raw(file);
    raw.exec("PRAGMA foreign_keys=OFF");
    ASSERT_TRUE(raw.exec("DELETE FROM accounts"));
    auto outcome = execute(ann, action::Current{});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
}

}  // namespace
}  // namespace tovik
