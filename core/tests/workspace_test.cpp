/*
 * Exercises workspace actions and the store work beneath them at three depths. The Workspaces
 * tests send actions through the engine with ann's session and compare the returned views with
 * rows read straight from the store. The Records tests call the shared workspace operations on a
 * bare connection, where only one account row exists at first. Both of these run once per store
 * kind, while the ViewPlans tests are bound to one database each: they wrap a connection in
 * Recording, let workspace::view run through it, and ask the database to explain the statements it
 * caught. The fixtures depend on Engine::SetUp having succeeded before they add their own rows.
 */
#include "workspace.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "support.hpp"

#include <gmock/gmock.h>

namespace tovik {
namespace {

using namespace tovik::testing;
using ::testing::HasSubstr;
using ::testing::Not;

class Workspaces : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        // GTEST_SKIP and ASSERT leave only the function they stand in, so a base set-up that gave
        // up still returns here. Going on would use a store that was never made ready.
        if (IsSkipped() || HasFailure()) return;
        ann = signup("ann", "Home");
        // Sign-up leaves the session in the workspace it created, so the active id is Home's. The
        // tests below use it as the target of switches and edits.
        home = expect_view(ann, action::Current{}).active;
    }
    std::string ann;
    std::string home;
};
INSTANTIATE_TEST_SUITE_P(Stores, Workspaces, ::testing::ValuesIn(kinds()), kind_name);

// The list is stored as one comma-joined text in the order given, so comparing it checks the order
// of the pages as well as their names.
std::string shortcuts_of(Raw& raw, const std::string& id) {
    return raw.text("SELECT shortcuts FROM workspaces WHERE id='" + id + "'");
}

TEST_P(Workspaces, Profile) {
    const std::string sixty(60, 'n');
    // The padded name has 63 characters and is accepted, so the bound of 60 applies after the
    // outer spaces are trimmed.
    EXPECT_EQ(expect_view(ann, action::Profile{"  " + sixty + " "}).name, sixty);
    EXPECT_EQ(Raw(store).text("SELECT display_name FROM accounts"), sixty);
    // One character too many, nothing left after trimming, and a line break inside the name: each
    // is refused with `invalid`, and the stored name stays as it was.
    for (std::string bad : {sixty + "n", std::string("   "), std::string("a\nb")}) {
        auto outcome = execute(ann, action::Profile{bad});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::invalid);
    }
    EXPECT_EQ(Raw(store).text("SELECT display_name FROM accounts"), sixty);
    // The one entry is the sign-up's "Workspace created": neither the accepted profile change nor
    // the refused ones write to the activity.
    EXPECT_EQ(count("activity"), 1);
}

TEST_P(Workspaces, CreateMovesIntoTheNewWorkspace) {
    auto view = expect_view(ann, action::Create{" Design "});
    EXPECT_NE(view.active, home);
    ASSERT_EQ(view.workspaces.size(), 2u);
    // The new workspace comes first because "Design" sorts before "Home", not because it is newer
    // or active.
    EXPECT_EQ(view.workspaces[0], (Workspace{view.active, "Design", "owner"}));
    EXPECT_EQ(view.workspaces[1], (Workspace{home, "Home", "owner"}));
    EXPECT_EQ(view.shortcuts,
              (std::vector<std::string>{"files", "documents", "inbox", "calendar"}));
    // The store holds two entries by now, one per workspace; the view carries only those of the
    // active one.
    ASSERT_EQ(view.activity.size(), 1u);
    EXPECT_EQ(view.activity[0].event, "Workspace created");

    Raw raw(store);
    // No WHERE is needed, as ann has the only session: creating a workspace moves that row instead
    // of adding another.
    EXPECT_EQ(raw.text("SELECT workspace_id FROM sessions"), view.active);
    EXPECT_EQ(raw.text("SELECT workspace_id FROM memberships WHERE preferred=1"), view.active);

    auto bad = execute(ann, action::Create{std::string(61, 'x')});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::invalid);
    EXPECT_EQ(count("workspaces"), 2);
}

// One account belongs to at most the bound's workspaces: the next create is
// refused and changes nothing; other accounts go on creating theirs.
TEST_P(Workspaces, CreateStopsAtTheBound) {
    Core::Options bounded;
    // The workspace made at sign-up counts towards the bound: Home, "Two" and "Three" fill it, and
    // "Four" is the first to be refused.
    bounded.workspaces = 3;
    // The core is replaced over the same store. Ann's slot goes on working because her session is
    // kept in the store, not in the core.
    core = open(store, bounded);
    EXPECT_EQ(expect_view(ann, action::Create{"Two"}).workspaces.size(), 2u);
    EXPECT_EQ(expect_view(ann, action::Create{"Three"}).workspaces.size(), 3u);
    const View full = expect_view(ann, action::Current{});
    // A second try must meet the same answer, so a refusal may not loosen the bound for the next
    // one.
    for (int i = 0; i < 2; ++i) {
        auto refused = execute(ann, action::Create{"Four"});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error::forbidden);
    }
    EXPECT_EQ(expect_view(ann, action::Current{}), full);
    EXPECT_EQ(count("workspaces"), 3);
    // One entry for each workspace created and none for the two refusals.
    EXPECT_EQ(count("activity"), 3);

    std::string bob = signup("bob", "Bob's");
    // The bound is counted per account: bob gets his second workspace although the store already
    // holds four, which makes five in all.
    EXPECT_EQ(expect_view(bob, action::Create{"Two"}).workspaces.size(), 2u);
    EXPECT_EQ(count("workspaces"), 5);
}

TEST_P(Workspaces, SwitchOnlyToOwnWorkspaces) {
    std::string bob = signup("bob", "Bob's");
    const std::string theirs = expect_view(bob, action::Current{}).active;
    const std::string design = expect_view(ann, action::Create{"Design"}).active;
    const View before = expect_view(ann, action::Current{});
    // An identifier is matched exactly. Names lose their outer spaces, but an id with a space in
    // front is another id.
    std::string padded = home;
    padded.insert(padded.begin(), ' ');
    std::string altered = home;
    // The first character becomes 'f', or 'e' if it was 'f' already, so the altered id differs
    // from home whatever home is.
    altered[0] = altered[0] == 'f' ? 'e' : 'f';
    // If the text were cut at the NUL it would equal home and the switch would succeed.
    const std::string nul = home + std::string(1, '\0');  // a NUL is no store text
    for (const std::string& target :
         {theirs, std::string("nowhere"), std::string(""), padded, altered, nul}) {
        auto outcome = execute(ann, action::Switch{target});
        ASSERT_FALSE(outcome);
        // Bob's existing workspace and one that does not exist get the same answer, so a caller
        // cannot learn from it which ids are in use.
        EXPECT_EQ(outcome.error(), Error::forbidden);
    }
    EXPECT_EQ(expect_view(ann, action::Current{}), before);
    // Creating Design made it the preferred workspace; the refused switches must leave that mark
    // where it is, not only the session.
    EXPECT_EQ(Raw(store).text("SELECT workspace_id FROM memberships WHERE preferred=1 AND "
                              "account_id=(SELECT id FROM accounts WHERE username='ann')"),
              design);

    auto moved = expect_view(ann, action::Switch{home});
    EXPECT_EQ(moved.active, home);
    // Home's single entry is its creation; a switch records nothing.
    EXPECT_EQ(moved.activity.size(), 1u);
    // Switching to the active workspace is allowed and changes nothing visible.
    EXPECT_EQ(expect_view(ann, action::Switch{home}), moved);
    std::string slot;
    // A new session starts in the preferred workspace. Ann last created Design, so landing in home
    // shows that the switch moved the mark too.
    EXPECT_EQ(expect_view(slot, action::Login{"ann", secret("ann")}).active, home);
}

TEST_P(Workspaces, RenameActiveWorkspaceAsOwner) {
    Raw raw(store);
    // Ageing the sign-up's entry by 10 places it behind both renames, and lets the comparison with
    // now() - 1 below tell a fresh entry from the old one.
    raw.exec("UPDATE activity SET created_at=created_at-10");
    auto view = expect_view(ann, action::Rename{home, "  Studio "});
    EXPECT_EQ(view.workspaces[0].name, "Studio");
    view = expect_view(ann, action::Rename{home, "Atelier"});
    EXPECT_EQ(raw.text("SELECT name FROM workspaces"), "Atelier");
    ASSERT_EQ(view.activity.size(), 3u);
    EXPECT_EQ(view.activity[0].event, "Workspace renamed");
    EXPECT_EQ(view.activity[1].event, "Workspace renamed");
    // Entries come newest first, so the aged one is last.
    EXPECT_EQ(view.activity[2].event, "Workspace created");
    EXPECT_GE(view.activity[0].timestamp, now() - 1);

    auto bad = execute(ann, action::Rename{home, " "});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::invalid);
    EXPECT_EQ(count("activity"), 3);
}

TEST_P(Workspaces, Shortcuts) {
    auto view = expect_view(ann, action::Shortcuts{home, {"inbox", "apps"}});
    EXPECT_EQ(view.shortcuts, (std::vector<std::string>{"inbox", "apps"}));
    ASSERT_EQ(view.activity.size(), 2u);
    // One entry from the sign-up and one from the change of the list.
    EXPECT_EQ(count("activity"), 2);
    Raw raw(store);
    EXPECT_EQ(shortcuts_of(raw, home), "inbox,apps");

    using Pages = std::vector<std::string>;
    // The cases are an empty list, five pages that are each acceptable alone, two names that
    // cannot be shortcuts, names that differ by case or a space, and a page repeated side by side
    // or further apart. Four pages are accepted at the end, so the five fail by their number.
    for (const Pages& pages : {Pages{}, Pages{"apps", "files", "documents", "inbox", "calendar"},
                               Pages{"overview"}, Pages{"settings"}, Pages{"Apps"}, Pages{" apps"},
                               Pages{"apps", "apps"}, Pages{"files", "finance", "files"}}) {
        SCOPED_TRACE(::testing::PrintToString(pages));
        auto outcome = execute(ann, action::Shortcuts{home, pages});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::invalid);
    }
    // None of the refused lists replaced the stored one or added an entry.
    EXPECT_EQ(shortcuts_of(raw, home), "inbox,apps");
    EXPECT_EQ(count("activity"), 2);
    view = expect_view(ann, action::Shortcuts{home, {"finance", "business", "social", "projects"}});
    EXPECT_EQ(shortcuts_of(raw, home), "finance,business,social,projects");
}

// Gives a workspace another id everywhere it is named (foreign keys off for
// the edit: none of them cascades an update).
void reidentify(Raw& raw, const std::string& from, const std::string& to) {
    // A failed ASSERT leaves only this helper, not the test that called it. The caller therefore
    // checks afterwards that bob's active workspace has the new id.
    ASSERT_TRUE(raw.foreign_keys(false));
    for (const char* table : {"memberships", "sessions", "activity"})
        ASSERT_TRUE(raw.exec(std::string("UPDATE ") + table + " SET workspace_id='" + to +
                             "' WHERE workspace_id='" + from + "'"));
    // The rows that refer to the workspace were changed first, so they point to a missing id until
    // this update. The foreign keys may come back on only after it.
    ASSERT_TRUE(raw.exec("UPDATE workspaces SET id='" + to + "' WHERE id='" + from + "'"));
    ASSERT_TRUE(raw.foreign_keys(true));
}

// Only the owner of the active workspace may rename it or change its list;
// any member may switch, create and change the profile.
TEST_P(Workspaces, MemberAndInactiveWorkspaceRules) {
    std::string bob = signup("bob", "Bob's");
    Raw raw(store);
    // Bob's own workspace, where he is owner, sorts before the one he joins as
    // member: a role read from any of his memberships would be the owner's.
    const std::string first(64, '0');
    // Without this order the case would prove nothing, since the role found first could be the
    // right one by chance.
    ASSERT_LT(first, home);
    reidentify(raw, expect_view(bob, action::Current{}).active, first);
    ASSERT_EQ(expect_view(bob, action::Current{}).active, first);
    ASSERT_TRUE(
        raw.exec("INSERT INTO memberships(account_id,workspace_id,role) "
                 "SELECT id,'" +
                 home + "','member' FROM accounts WHERE username='bob'"));
    // Bob's session is older than this membership, yet the switch succeeds: memberships are looked
    // up when the action runs, not remembered from sign-up.
    auto joined = expect_view(bob, action::Switch{home});
    EXPECT_EQ(joined.active, home);
    // The blank name and the empty list would be `invalid` from an owner. A member gets
    // `forbidden` for them too, so the role is checked before the input.
    const std::vector<Action> refused = {action::Rename{home, "Mine"}, action::Rename{home, ""},
                                         action::Shortcuts{home, {"apps"}},
                                         action::Shortcuts{home, {}}};
    for (const auto& a : refused) {
        auto outcome = execute(bob, a);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::forbidden);
    }
    EXPECT_EQ(expect_view(bob, action::Profile{"Robert"}).name, "Robert");
    const std::string own = expect_view(bob, action::Create{"Bob two"}).active;

    // The owner of two workspaces may change only the active one.
    const std::string other = expect_view(ann, action::Create{"Other"}).active;
    // Creating "Other" made it active, so ann has to go back for it to count as an inactive
    // workspace of her own.
    expect_view(ann, action::Switch{home});
    // Ann owns `other` but is not in it now, and `own` is bob's alone; both cases give the same
    // refusal.
    for (const auto& a :
         {Action(action::Rename{other, "X"}), Action(action::Shortcuts{other, {"apps"}}),
          Action(action::Rename{own, "X"})}) {
        auto outcome = execute(ann, a);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), Error::forbidden);
    }
    EXPECT_EQ(raw.text("SELECT name FROM workspaces WHERE id='" + other + "'"), "Other");
}

// The shared operations on a transaction of their own, without the engine.
class Records : public Engine {
  protected:
    void SetUp() override {
        Engine::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // A connection of its own lets the tests call the workspace functions without a session or
        // an action.
        c = store.connection();
        ASSERT_TRUE(c->script("INSERT INTO accounts VALUES ('a','ann','Ann','h')"));
    }
    std::unique_ptr<store::Connection> c;
};
INSTANTIATE_TEST_SUITE_P(Stores, Records, ::testing::ValuesIn(kinds()), kind_name);

TEST_P(Records, CreateWritesWorkspaceMembershipAndEntry) {
    const auto before = now();
    auto id = workspace::create(*c, "a", "  Design ");
    ASSERT_TRUE(id);
    // Both names are "Design" once trimmed. Names need not be unique, even within one account;
    // only the ids tell the two apart.
    auto twin = workspace::create(*c, "a", "Design");
    ASSERT_TRUE(twin);
    EXPECT_NE(*id, *twin);
    Raw raw(store);
    EXPECT_EQ(
        raw.rows("SELECT name,shortcuts FROM workspaces WHERE id='" + *id + "'"),
        (std::vector<std::vector<std::string>>{{"Design", "files,documents,inbox,calendar"}}));
    // The operation leaves `preferred` at 0. Marking the new workspace as preferred belongs to the
    // Create action, as the engine test above shows.
    EXPECT_EQ(raw.rows("SELECT account_id,role,preferred FROM memberships WHERE workspace_id='" +
                       *id + "'"),
              (std::vector<std::vector<std::string>>{{"a", "owner", "0"}}));
    auto entries =
        raw.rows("SELECT event,created_at FROM activity WHERE workspace_id='" + *id + "'");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0][0], "Workspace created");
    // The time is bracketed by clock readings from before and after the call, so the check does
    // not depend on how long the call takes.
    EXPECT_GE(std::stoll(entries[0][1]), before);
    EXPECT_LE(std::stoll(entries[0][1]), now());
}

TEST_P(Records, Failures) {
    for (std::string bad : {std::string(61, 'x'), std::string("   ")}) {
        auto id = workspace::create(*c, "a", bad);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), Error::invalid);
    }
    // A bad name is refused without leaving a workspace row behind.
    EXPECT_EQ(count("workspaces"), 0);
    // Dangling identifiers are refused by the store's foreign keys.
    auto orphan = workspace::create(*c, "nobody", "Orphan");
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error(), Error::internal);
    auto entry = workspace::record(*c, "nowhere", workspace::renamed);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), Error::internal);
    // Neither the refused creates nor the entry for an unknown workspace left any activity.
    EXPECT_EQ(count("activity"), 0);
}

TEST_P(Records, ViewOfAWorkspaceTheAccountIsNotIn) {
    auto id = workspace::create(*c, "a", "Mine");
    ASSERT_TRUE(id);
    auto v = workspace::view(*c, "a", "elsewhere");
    ASSERT_FALSE(v);
    // The two misses are kept apart: an account that exists but is not a member gets `forbidden`,
    // while an account that does not exist is an `internal` failure.
    EXPECT_EQ(v.error(), Error::forbidden);
    auto unknown = workspace::view(*c, "nobody", *id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), Error::internal);
}

// The store gives an account's workspaces in the order of their identifiers;
// the view lists them by name, byte by byte, then by identifier.
TEST_P(Records, ViewListsWorkspacesByNameThenIdentifier) {
    // The ids run from w0 to w5, but no two neighbours in that order stay neighbours by name
    // except the two called "Alpha", so the store's order cannot pass for the view's.
    ASSERT_TRUE(c->script(
        "INSERT INTO workspaces(id,name) VALUES ('w1','beta'),('w2','Beta'),('w3','alpha'),"
        "('w4','Alpha'),('w5','Alpha'),('w0','\xc3\xa9t\xc3\xa9');"
        "INSERT INTO memberships(account_id,workspace_id,role) VALUES ('a','w0','owner'),"
        "('a','w1','owner'),('a','w2','member'),('a','w3','owner'),('a','w4','owner'),"
        "('a','w5','member')"));
    auto v = workspace::view(*c, "a", "w1");
    ASSERT_TRUE(v) << v.error().cause;
    // Bytes compare as unsigned: 'A' (0x41), 'B' (0x42), 'a' (0x61), 'b' (0x62), then 0xc3. As
    // signed values 0xc3 would be negative and w0 would come first. The tie between w4 and w5 is
    // settled by id.
    EXPECT_EQ(v->workspaces, (std::vector<Workspace>{{"w4", "Alpha", "owner"},
                                                     {"w5", "Alpha", "member"},
                                                     {"w2", "Beta", "member"},
                                                     {"w3", "alpha", "owner"},
                                                     {"w1", "beta", "owner"},
                                                     {"w0", "\xc3\xa9t\xc3\xa9", "owner"}}));
}

// Passes batches on to a real connection and keeps their statements.
class Recording final : public store::Connection {
  public:
    // Only a reference is kept, so the inner connection must outlive this one.
    explicit Recording(store::Connection& inner) : inner_(inner) {}
    std::vector<std::string> statements;

    const store::Dialect& dialect() const override { return inner_.dialect(); }
    std::expected<void, Failure> script(std::string_view sql) override {
        return inner_.script(sql);
    }
    bool unique_violation() const override { return inner_.unique_violation(); }
    bool retryable() const override { return inner_.retryable(); }
    bool in_transaction() const override { return inner_.in_transaction(); }
    bool alive() override { return inner_.alive(); }
    std::expected<void, Failure> run_all(const store::Batch& batch) override {
        // The texts are copied before the batch runs, so they are kept even if it fails and stay
        // readable after the batch is gone.
        for (const auto& query : batch.queries()) statements.emplace_back(query.sql);
        return inner_.run_all(batch);
    }

  protected:
    std::expected<std::int64_t, Failure> execute(std::string_view sql,
                                                 std::span<const store::Value>, const store::RowFn*,
                                                 store::Want) override {
        // A statement sent outside a batch is noted and then fails. A view that succeeds through
        // this class has therefore read everything in batches.
        statements.emplace_back(sql);
        return std::unexpected(Failure{Error::internal, "only batches are passed on"});
    }

  private:
    store::Connection& inner_;
};

// What SQLite does for each statement of a `current`: the view's rows come
// from indexes alone, in their order. No sorter, no index built for the run,
// no seek from an index into its table for each of an account's workspaces;
// a seek into a table only for the one row found by its primary key.
TEST(ViewPlans, SQLiteReadsTheViewFromIndexesAlone) {
    Scratch store(Kind::sqlite);
    { auto core = open(store); }
    // The core opened and closed just above has already created the tables that this connection
    // fills.
    auto c = store.connection();
    ASSERT_TRUE(c->script("INSERT INTO accounts VALUES ('a','ann','Ann','h')"));
    auto home = workspace::create(*c, "a", "Home");
    ASSERT_TRUE(home);
    Recording recording(*c);
    ASSERT_TRUE(workspace::view(recording, "a", *home));
    // The cases below pick the statements by position: account, workspaces, activity. A change in
    // the view's batch has to be followed there.
    ASSERT_EQ(recording.statements.size(), 3u);
    // Plans are compared whole, so an extra step such as a temporary B-tree for sorting fails the
    // case as well. COVERING means the index holds every column needed and the table is not read.
    struct Case {
        std::string what, statement;
        std::vector<std::string> plan;
    } cases[] = {
        {"the live session",
         std::string(c->dialect().session(store::Access::read)),
         {"SEARCH s USING INDEX sqlite_autoindex_sessions_1 (digest=?)",
          "SEARCH m USING INDEX sqlite_autoindex_memberships_1 (account_id=? AND workspace_id=?)"}},
        {"the account",
         recording.statements[0],
         {"SEARCH accounts USING INDEX sqlite_autoindex_accounts_1 (id=?)"}},
        {"its workspaces",
         recording.statements[1],
         {"SEARCH m USING COVERING INDEX membership_roles (account_id=?)",
          "SEARCH w USING COVERING INDEX workspace_rows (id=?)"}},
        {"the active one's activity",
         recording.statements[2],
         {"SEARCH activity USING COVERING INDEX recent_activity (workspace_id=?)"}},
    };
    // The loop must take k by reference, because its address is what tells the session's case from
    // the others below.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::vector<std::string> plan;
        // SQLite's EXPLAIN QUERY PLAN gives the columns id, parent, an unused one and detail;
        // column 3 is the readable step.
        auto step = [&](const store::Row& row) { plan.emplace_back(row.text(3)); };
        // Explaining does not run the statement, so the bound values need not match any row.
        const std::string explain = "EXPLAIN QUERY PLAN " + k.statement;
        // The session's statement takes a digest and a time, the others an identifier.
        auto explained = &k == &cases[0] ? c->each(explain, step, "d", std::int64_t{0})
                                         : c->each(explain, step, "a");
        ASSERT_TRUE(explained) << explained.error().cause;
        EXPECT_EQ(plan, k.plan) << k.statement;
    }
}

// On PostgreSQL, where the planner would scan a small store's tables whole and
// hash them, the connections ask for the indexes: every statement of a
// `current` reads through one, and the activity comes in the index's order.
TEST(ViewPlans, PostgreSQLReadsTheViewThroughIndexes) {
    Scratch store(Kind::postgres);
    TOVIK_NEED_POSTGRES(store.available());
    { auto core = open(store); }
    auto c = store.connection();
    ASSERT_TRUE(c->script("INSERT INTO accounts VALUES ('a','ann','Ann','h')"));
    auto home = workspace::create(*c, "a", "Home");
    ASSERT_TRUE(home);
    ASSERT_TRUE(workspace::create(*c, "a", "Other"));
    ASSERT_TRUE(c->run("INSERT INTO sessions VALUES ('d','a',$1,4000000000)", *home));
    // Fresh statistics tell the planner how small these tables are, which is just when a whole
    // scan looks cheapest to it.
    ASSERT_TRUE(c->script("ANALYZE"));
    Recording recording(*c);
    ASSERT_TRUE(workspace::view(recording, "a", *home));
    ASSERT_EQ(recording.statements.size(), 3u);
    // The session's statement becomes number 3, after the view's three; the choice of parameters
    // below relies on that place.
    recording.statements.emplace_back(c->dialect().session(store::Access::read));
    for (std::size_t i = 0; i < recording.statements.size(); ++i) {
        const auto& statement = recording.statements[i];
        SCOPED_TRACE(statement);
        std::string plan;
        // PostgreSQL returns its plan as one text column with a row per line. Joining them lets
        // the checks search the whole plan at once.
        auto step = [&](const store::Row& row) { (plan += row.text(0)) += '\n'; };
        const std::string explain = "EXPLAIN " + statement;
        // Number 2 reads the activity and takes the workspace's id; numbers 0 and 1 take the
        // account's.
        auto explained = i == 3 ? c->each(explain, step, "d", std::int64_t{0})
                                : c->each(explain, step, i == 2 ? *home : std::string("a"));
        ASSERT_TRUE(explained) << explained.error().cause;
        EXPECT_THAT(plan, HasSubstr("Index"));
        // These are parts of node names, so "Hash" also catches "Hash Join" and "Sort" also
        // catches "Incremental Sort".
        for (const char* slow : {"Seq Scan", "Hash", "Sort"})
            EXPECT_THAT(plan, Not(HasSubstr(slow)));
    }
}

}  // namespace
}  // namespace tovik
