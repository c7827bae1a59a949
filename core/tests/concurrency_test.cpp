// Many callers at once on one Core: every acknowledged write is in the store
// afterwards, and nothing else is.
#include "support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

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

asio::awaitable<void> caller(const Core& core, std::string& slot, Ledger& ledger,
                             std::string foreign, int index, int rounds) {
    auto fail = [&](const std::string& what) { ledger.failures.push_back(what); };
    static const std::vector<std::vector<std::string>> lists = {
        {"apps"}, {"inbox", "files"}, {"finance", "business", "social"}};
    for (int round = 0; round < rounds; ++round) {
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

TEST(Concurrency, ConcurrentCallersKeepTheStoreConsistent) {
    Folder folder;
    const auto file = folder / "workspace.sqlite3";
    Core core = open(file);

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
            threads, caller(core, slots[i], ledgers[i], foreign, i, rounds), asio::use_future));
    }
    for (auto& f : done) f.get();
    threads.join();

    Raw raw(file);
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

// Callers that find the one connection busy wait for it instead of failing.
TEST(Concurrency, WaitersShareTheSingleConnection) {
    Folder folder;
    const auto file = folder / "workspace.sqlite3";
    Core core = open(file);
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
    EXPECT_EQ(Raw(file).integer("SELECT count(*) FROM activity"), 1 + acknowledged);
}

}  // namespace
}  // namespace tovik
