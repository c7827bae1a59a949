/*
 * Exercises registration, login and logout through the engine, and the Attempts sliding window by
 * itself. The Accounts tests run once for each kind of store; they pass a `slot` string that
 * carries the session token in and out, then check the stored rows through Raw. The Throttle tests
 * need no store and hand the time in as plain seconds, so every window edge is exact. The last two
 * tests join both halves by filling the engine's window first and then sending actions through
 * execute.
 */
#include "attempts.hpp"
#include "support.hpp"

#include <gmock/gmock.h>

namespace tovik {
namespace {

using namespace tovik::testing;

class Accounts : public Engine {};
INSTANTIATE_TEST_SUITE_P(Stores, Accounts, ::testing::ValuesIn(kinds()), kind_name);

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST_P(Accounts, RegisterCreatesAccountWorkspaceAndSession) {
    std::string slot;
    const auto before = now();
    // Padding and capitals are deliberate: the checks below expect each text trimmed and the
    // username alone folded to lower case.
    auto view = expect_view(
        slot, action::Register{"  Alice.Smith ", secret("alice"), "  Alice  ", " First "});
    EXPECT_EQ(view.username, "alice.smith");
    EXPECT_EQ(view.name, "Alice");
    ASSERT_EQ(view.workspaces.size(), 1u);
    EXPECT_EQ(view.workspaces[0].name, "First");
    EXPECT_EQ(view.workspaces[0].role, "owner");
    EXPECT_EQ(view.active, view.workspaces[0].id);
    // The action names no shortcuts, so these four are what a new workspace starts with.
    EXPECT_EQ(view.shortcuts,
              (std::vector<std::string>{"files", "documents", "inbox", "calendar"}));
    ASSERT_EQ(view.activity.size(), 1u);
    EXPECT_EQ(view.activity[0].event, "Workspace created");
    EXPECT_GE(view.activity[0].timestamp, before);
    // The stamp is held between two clock readings because a second may tick over during the call.
    EXPECT_LE(view.activity[0].timestamp, now());

    Raw raw(store);
    // Registration leaves its only membership unpreferred; a later login still finds it through
    // the smallest-identifier rule tested further down.
    EXPECT_EQ(raw.text("SELECT preferred FROM memberships"), "0");
    EXPECT_THAT(raw.text("SELECT password_hash FROM accounts"),
                ::testing::StartsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
    const auto expires = raw.integer("SELECT expires_at FROM sessions");
    // A session lasts 28800 seconds, eight hours, bracketed by two clock readings like the
    // timestamp above.
    EXPECT_GE(expires, before + 28800);
    EXPECT_LE(expires, now() + 28800);
    // The token left in `slot` must open the very same view, which shows that the session was
    // stored and not just returned.
    EXPECT_EQ(expect_view(slot, action::Current{}), view);
}

TEST_P(Accounts, RegisterRefusals) {
    std::string ann = signup("ann");
    // Counts all five tables in one row, so a refused registration that left a row behind in one
    // of them would show up in the comparison after the loop.
    const std::string query =
        "SELECT (SELECT count(*) FROM accounts),(SELECT count(*) FROM workspaces),"
        "(SELECT count(*) FROM memberships),(SELECT count(*) FROM sessions),"
        "(SELECT count(*) FROM activity)";
    const auto before = Raw(store).rows(query);
    // The two password cases sit on different limits. Fourteen characters is one below the minimum
    // of 15, while 200 four-byte emoji have characters enough but take 800 bytes, above the limit
    // of 512.
    struct Case {
        const char* what;
        action::Register action;
        Error error;
    } cases[] = {
        {"same username in other case", {" ANN ", secret("x"), "Ann", "Home"}, Error::taken},
        {"username with a space", {"an n", secret("x"), "Ann", "Home"}, Error::invalid},
        {"username too short", {"an", secret("x"), "Ann", "Home"}, Error::invalid},
        {"name of spaces", {"bob", secret("x"), "   ", "Home"}, Error::invalid},
        {"workspace of spaces", {"bob", secret("x"), "Bob", "   "}, Error::invalid},
        {"name with a tab", {"bob", secret("x"), "B\tb", "Home"}, Error::invalid},
        {"14-character password", {"bob", "abcdefghijklmn", "Bob", "Home"}, Error::invalid},
        {"800-byte password",
         {"bob", repeat("\xf0\x9f\x98\x80", 200), "Bob", "Home"},
         Error::invalid},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with a live token, because a refused registration must leave the
        // caller's session as it was.
        std::string slot = ann;
        auto outcome = execute(slot, c.action);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(slot, ann);
        ahead += Attempts::window;
    }
    EXPECT_EQ(Raw(store).rows(query), before);
    std::string slot;
    // Fifteen characters is the shortest password accepted. Using "bob" again also shows that the
    // refused cases did not reserve the name.
    EXPECT_EQ(expect_view(slot, action::Register{"bob", "abcdefghijklmno", "Bob", "Home"}).username,
              "bob");
}

TEST_P(Accounts, LoginOutcomes) {
    std::string ann = signup("ann");
    // An unknown username and a wrong password give the same error, so the answer does not tell
    // which accounts exist. A password too short gives `invalid` for known and unknown names
    // alike. An empty `error` marks a login that must succeed.
    struct Case {
        const char* what;
        action::Login action;
        std::optional<Error> error;
    } cases[] = {
        {"unknown username", {"nobody", secret("ann")}, Error::credentials},
        {"wrong password", {"ann", secret("bob")}, Error::credentials},
        {"short password, right user", {"ann", "0123456789"}, Error::invalid},
        {"short password, unknown user", {"nobody", "0123456789"}, Error::invalid},
        {"malformed username", {"a n", secret("ann")}, Error::invalid},
        {"username in capitals with spaces", {"  ANN ", secret("ann")}, std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Any text will do as the earlier slot content: a refusal must keep it and a success must
        // replace it.
        std::string slot = "previous";
        auto outcome = execute(slot, c.action);
        if (c.error) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), *c.error);
            EXPECT_EQ(slot, "previous");
        } else {
            ASSERT_TRUE(outcome && *outcome);
            EXPECT_EQ((*outcome)->username, "ann");
            EXPECT_NE(slot, "previous");
        }
    }
}

TEST_P(Accounts, LoginReplacesTheCallersSessionAndPurgesExpiredOnes) {
    std::string ann = signup("ann");
    std::string bob = signup("bob");
    Raw raw(store);
    // Sets bob's expiry to the current second, the edge at which a session already counts as
    // expired.
    raw.exec("UPDATE sessions SET expires_at=" + std::to_string(now()) + " WHERE digest='" +
             auth::digest(bob) + "'");
    std::string slot = ann;
    expect_view(slot, action::Login{"ann", secret("ann")});
    EXPECT_NE(slot, ann);
    // One login removes two rows for different reasons: ann's old session because the caller held
    // it, bob's because it had expired. Only the new token's digest is left.
    EXPECT_EQ(raw.rows("SELECT digest FROM sessions"),
              (std::vector<std::vector<std::string>>{{auth::digest(slot)}}));
}

TEST_P(Accounts, LoginOpensThePreferredWorkspace) {
    std::string ann = signup("ann", "First");
    // Creating a workspace makes it active at once and, as the next login shows, preferred as
    // well.
    const auto second = expect_view(ann, action::Create{"Second"}).active;
    std::string slot;
    EXPECT_EQ(expect_view(slot, action::Login{"ann", secret("ann")}).active, second);

    // With nothing preferred, the smallest identifier wins.
    Raw raw(store);
    raw.exec("UPDATE memberships SET preferred=0");
    // Identifiers are random, so either workspace may hold the smallest; the store is asked for it
    // instead of assuming "First".
    EXPECT_EQ(expect_view(slot, action::Login{"ann", secret("ann")}).active,
              raw.text("SELECT min(workspace_id) FROM memberships"));
}

TEST_P(Accounts, LoginWithoutMembershipIsInternal) {
    std::string ann = signup("ann");
    Raw raw(store);
    // Copying ann's hash lets the login pass the password check, so the missing membership is the
    // only thing left to fail.
    ASSERT_TRUE(
        raw.exec("INSERT INTO accounts SELECT 'lonely','lonely','L',password_hash "
                 "FROM accounts WHERE username='ann'"));
    std::string slot;
    auto outcome = execute(slot, action::Login{"lonely", secret("ann")});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), Error::internal);
    EXPECT_EQ(slot, "");
    // The one session is ann's from signup; the failed login must not leave one of its own.
    EXPECT_EQ(count("sessions"), 1);
}

TEST_P(Accounts, Logout) {
    std::string ann = signup("ann");
    std::string bob = signup("bob");
    // Covers no token, a token that matches no session and a live one. Logout succeeds for all
    // three and empties the slot.
    for (std::string slot : {std::string(), auth::random(), ann}) {
        auto outcome = execute(slot, action::Logout{});
        ASSERT_TRUE(outcome);
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(slot, "");
    }
    EXPECT_EQ(Raw(store).rows("SELECT digest FROM sessions"),
              (std::vector<std::vector<std::string>>{{auth::digest(bob)}}));
    // The loop worked on copies, so `ann` still holds the token just logged out. Presenting it
    // gives an empty result, not an error.
    std::string old = ann;
    auto lapsed = execute(old, action::Current{});
    ASSERT_TRUE(lapsed);
    EXPECT_FALSE(*lapsed);
}

TEST(Throttle, SlidingWindow) {
    Attempts attempts;
    // Twenty-four admissions fill a window of 60 seconds.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(attempts.admit(0)) << i;
    EXPECT_EQ(refusal(attempts.admit(0)), Error::busy);
    EXPECT_EQ(refusal(attempts.admit(59)), Error::busy);
    // Refusals are not recorded: all 24 leave the window together at 60.
    EXPECT_TRUE(attempts.admit(60));
    // With the one admitted at 60 these make 24 again. At 119 that one still counts; at 120 it
    // leaves and frees exactly one place, which the next call takes.
    for (int i = 0; i < 23; ++i) ASSERT_TRUE(attempts.admit(61)) << i;
    EXPECT_EQ(refusal(attempts.admit(119)), Error::busy);
    EXPECT_TRUE(attempts.admit(120));  // the one from 60 has left
    EXPECT_EQ(refusal(attempts.admit(120)), Error::busy);
}

// A refused client is told when its oldest counted attempt leaves the window.
TEST(Throttle, RetryAfterIsTheWaitForTheOldestAttempt) {
    Attempts attempts;
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempts.admit(10, "127.0.0.2"));
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempts.admit(30, "127.0.0.2"));
    struct Case {
        std::int64_t now;
        std::string_view client;
        std::int64_t retry_after;
    };
    // The oldest attempts are at 10 and leave at 70, so the wait is 70 - 30 = 40 at time 30, one
    // second at 69 and none at 70. Another client and the unnamed list have nothing to wait for.
    const Case cases[] = {
        {30, "127.0.0.2", 40}, {69, "127.0.0.2", 1}, {70, "127.0.0.2", 0},
        {30, "127.0.0.3", 0},  {30, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(attempts.retry_after(c.now, c.client), c.retry_after);
    }
    EXPECT_EQ(attempts.admit(69, "127.0.0.2").error(), Error::busy);
    // The ones at 10 have left; twelve more at 70 fill it again until 90.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(attempts.admit(70, "127.0.0.2"));
    // Now twelve entries are from 30 and twelve from 70. The oldest leave at 90, hence 90 - 70 =
    // 20.
    EXPECT_EQ(attempts.retry_after(70, "127.0.0.2"), 20);
}

TEST(Throttle, ClockGoingBackKeepsNewerEntries) {
    Attempts attempts;
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(attempts.admit(1000));
    // Entries stamped later than `now` still count, so setting the clock back does not empty the
    // window. They leave at 1000 + 60 as usual.
    EXPECT_EQ(refusal(attempts.admit(500)), Error::busy);
    EXPECT_EQ(refusal(attempts.admit(1059)), Error::busy);
    EXPECT_TRUE(attempts.admit(1060));
}

// Each named client has a window of its own; the unnamed list is one more.
TEST(Throttle, ClientsCountApart) {
    Attempts attempts;
    for (int i = 0; i < 24; ++i) {
        ASSERT_TRUE(attempts.admit(0, "127.0.0.2")) << i;
        ASSERT_TRUE(attempts.admit(1, "127.0.0.3")) << i;
    }
    EXPECT_EQ(refusal(attempts.admit(30, "127.0.0.2")), Error::busy);
    EXPECT_EQ(refusal(attempts.admit(30, "127.0.0.3")), Error::busy);
    // Neither fills the shared list, nor does the shared list fill a client's.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(attempts.admit(30)) << i;
    EXPECT_EQ(refusal(attempts.admit(30)), Error::busy);
    EXPECT_TRUE(attempts.admit(30, "127.0.0.4"));
    // A client's own window slides as the shared one does.
    EXPECT_TRUE(attempts.admit(60, "127.0.0.2"));
    // This client's entries are from second 1 and leave at 61, one second after those of the
    // client above.
    EXPECT_EQ(refusal(attempts.admit(60, "127.0.0.3")), Error::busy);
    EXPECT_TRUE(attempts.admit(61, "127.0.0.3"));
    // The shared list was filled at 30 and stays full until 90.
    EXPECT_EQ(refusal(attempts.admit(61)), Error::busy);
}

TEST(Throttle, LapsedClientsAreForgotten) {
    Attempts attempts;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(attempts.admit(0, "c" + std::to_string(i)));
    EXPECT_EQ(attempts.clients(), 1000u);
    ASSERT_TRUE(attempts.admit(30, "late"));
    EXPECT_EQ(attempts.clients(), 1001u);
    // At 60 the first thousand have left the window; "late" still counts.
    ASSERT_TRUE(attempts.admit(60, "next"));
    // Left are "late", admitted at 30, and "next". By 130 both have lapsed as well, which leaves
    // "last" alone.
    EXPECT_EQ(attempts.clients(), 2u);
    ASSERT_TRUE(attempts.admit(130, "last"));
    EXPECT_EQ(attempts.clients(), 1u);
    // The shared list is never counted as a client.
    ASSERT_TRUE(attempts.admit(130));
    EXPECT_EQ(attempts.clients(), 1u);
}

// A flood of distinct clients within one window keeps the table at its bound
// without refusing anyone for being new: the least recently seen client goes.
TEST(Throttle, ClientTableIsBoundedAndTakesNewcomers) {
    Attempts attempts;
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(attempts.admit(100, "guesser"));
    // One place is already taken by "guesser", so one fewer newcomer fills the table exactly.
    for (std::size_t i = 0; i < Attempts::clients_limit - 1; ++i)
        ASSERT_TRUE(attempts.admit(100, std::to_string(i)));
    EXPECT_EQ(attempts.clients(), Attempts::clients_limit);
    // Seen again, "guesser" is the most recent and keeps its count.
    EXPECT_EQ(refusal(attempts.admit(101, "guesser")), Error::busy);
    // Each newcomer pushes out one entry, here "0" to "99". The refused attempt at 101 renewed
    // "guesser", which would otherwise have been the first to go.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(attempts.admit(102, "new" + std::to_string(i))) << i;
    EXPECT_EQ(attempts.clients(), Attempts::clients_limit);
    EXPECT_EQ(refusal(attempts.admit(103, "guesser")), Error::busy);
    // "0" was the least recently seen and went: it comes back with a fresh count.
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(attempts.admit(103, "0")) << i;
    EXPECT_EQ(refusal(attempts.admit(103, "0")), Error::busy);
    EXPECT_TRUE(attempts.admit(103));  // the shared list is apart from the table
    // Once their window has passed, all but the recent ones are forgotten.
    EXPECT_TRUE(attempts.admit(161, "late"));
    // Forgetting goes by when a client was last seen, not by what it was last granted. Left are
    // "guesser", refused at 103, the hundred newcomers from 102, "0" from 103 and "late".
    EXPECT_EQ(attempts.clients(), 1u + 100 + 1 + 1);
}

TEST_P(Accounts, RegisterAndLoginShareOneWindow) {
    // Takes 22 of the 24 places directly, leaving one for the malformed registration and one for
    // the refused login below.
    for (int i = 0; i < 22; ++i) ASSERT_TRUE(run(core.throttle()));
    std::string slot;
    // A malformed attempt still takes a place.
    auto bad = execute(slot, action::Register{"x", secret("x"), "X", "X"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Error::invalid);
    auto wrong = execute(slot, action::Login{"nobody", "0123456789"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), Error::invalid);
    // Both actions are well formed, so `busy` can only come from the window those two attempts
    // filled.
    for (Action a : {Action(action::Register{"carl", secret("carl"), "Carl", "Home"}),
                     Action(action::Login{"carl", secret("carl")})}) {
        auto busy = execute(slot, a);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), Error::busy);
    }
    EXPECT_EQ(count("accounts"), 0);
    EXPECT_EQ(slot, "");
}

// Through execute: one client's exhausted window is not another's, nor the
// shared list's.
TEST_P(Accounts, ClientsHaveTheirOwnWindows) {
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(run(core.throttle("127.0.0.2")));
    std::string slot;
    auto refused = run(
        core.execute(slot, action::Register{"dora", secret("dora"), "Dora", "Home"}, "127.0.0.2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::busy);
    // The same registration succeeds for another client, so the refused one left no trace of
    // "dora" in the store.
    auto other = run(
        core.execute(slot, action::Register{"dora", secret("dora"), "Dora", "Home"}, "127.0.0.3"));
    ASSERT_TRUE(other && *other);
    std::string desktop;
    // Names no client and therefore counts on the shared list, which the 24 attempts above did not
    // touch.
    EXPECT_TRUE(expect_view(desktop, action::Login{"dora", secret("dora")}).username == "dora");
}

}  // namespace
}  // namespace tovik
