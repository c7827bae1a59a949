// The `workspace` command without a window: a real Core on a temporary store.
#include "bridge.hpp"

#include <gtest/gtest.h>

#include "folder.hpp"
#include "store_lock.hpp"

#include <sqlite3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
// How a call was settled.
struct Answer {
    // True when the call resolved, false when it was rejected; `json` is JSON text in both cases,
    // so an error code arrives with its quotes.
    bool ok = false;
    std::string json;
};

const std::string prefix = "invalid args `action` for command `workspace`: ";
// Built from `prefix`, so it must stay below it: constants in one file are initialised from top to
// bottom.
const std::string missing = prefix + "command workspace missing required key action";

json::value args_of(std::string_view text) {
    return json::parse(text);
}

// Rejections reach the page as JSON strings, so an expected text needs the same quoting and
// escaping before the two are compared.
std::string json_string(std::string_view text) {
    return json::serialize(json::string(text));
}

constexpr std::string_view register_ada =
    R"({"action":{"kind":"register","username":"ada","password":"correct horse battery",)"
    R"("name":"Ada","workspace":"Home"}})";
// The username and password must match those in `register_ada`, or the logins below fail.
constexpr std::string_view login_ada =
    R"({"action":{"kind":"login","username":"ada","password":"correct horse battery"}})";
constexpr std::string_view current = R"({"action":{"kind":"current"}})";
constexpr std::string_view logout = R"({"action":{"kind":"logout"}})";

// Each test gets its own pool, bridge, store and Desktop. The Desktop is shared with the bridge,
// so a test can read its `slot` and `turns` while calls run. `folder_` is declared last and so
// destroyed first, which is why TearDown must let go of the store before the members end.
class BridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        auto core = asio::co_spawn(runtime_, tovik::Core::local(folder_ / "workspace.sqlite3"),
                                   asio::use_future)
                        .get();
        // A fatal failure here skips the test's body, but TearDown still runs, then with
        // `desktop_` null.
        ASSERT_TRUE(core.has_value());
        desktop_ = std::make_shared<tovik::shell::Desktop>(std::move(*core));
        bridge_.place(desktop_);
    }

    void TearDown() override {
        // Waits for the calls still running, so that none uses the Desktop while its references
        // are dropped below.
        runtime_.join();
        // The store closes with the last Core; Windows removes no open file.
        bridge_.place(nullptr);
        desktop_.reset();
    }

    // Starts one call; the future holds its answer.
    std::future<Answer> start(std::string_view args, std::string label = "main",
                              std::string command = "workspace") {
        // The callback may run on a pool thread after this function has returned, so it shares
        // ownership of the promise. That also keeps the lambda copyable, which a promise held by
        // value would not.
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bool taken = bridge_.handle(command, args_of(args), std::move(label),
                                    [promise](bool ok, std::string json) {
                                        promise->set_value({ok, std::move(json)});
                                    });
        // EXPECT, as ASSERT cannot be used in a function that returns a value. If the call is
        // declined and its callback dropped, the future throws a broken promise instead of
        // blocking.
        EXPECT_TRUE(taken);
        return future;
    }

    // Blocks until the answer comes. While the store is held, use it just for calls that are
    // answered without a turn; any other would hang the test.
    Answer call(std::string_view args, std::string label = "main") {
        return start(args, std::move(label)).get();
    }

    // Waits (without a deadline) until `count` calls have taken their turn.
    void await_waiting(std::size_t count) {
        // The count includes the call whose turn it is: one stuck action alone gives 1, and two
        // more queued behind it give 3.
        while (desktop_->turns.waiting() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::string signed_in_view() {
        Answer registered = call(register_ada);
        EXPECT_TRUE(registered.ok) << registered.json;
        return registered.json;
    }

    // Several threads, so that the order of calls has to come from the turns and not from a pool
    // that runs one thing at a time.
    asio::thread_pool runtime_{4};
    tovik::shell::Bridge bridge_{runtime_.get_executor()};
    std::shared_ptr<tovik::shell::Desktop> desktop_;
    tovik::testing::Folder folder_;
};

// An internal failure's cause, which the outcome carries, goes to standard
// error; the page is told the code alone.
TEST_F(BridgeTest, AnInternalAnswersCauseIsLogged) {
    // Without a session `current` answers null, so there must be one to look up for the missing
    // table to matter.
    signed_in_view();
    {
        // SQLite takes file names in UTF-8, whatever the path's native encoding is.
        const std::u8string name = (folder_ / "workspace.sqlite3").u8string();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE sessions", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // The capture ends as soon as the answer is in, so the cause has to be written before the call
    // settles.
    testing::internal::CaptureStderr();
    Answer answer = call(current);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("internal")");
    // The match stops after SELECT, so the rest of the query may change without breaking the test.
    EXPECT_NE(logged.find("TOVIK: a current action answered internal: SQLite 1: no such table: "
                          "sessions in \"SELECT "),
              std::string::npos)
        << logged;
}

TEST_F(BridgeTest, OutcomesOfExecuteReachThePage) {
    // No view: nobody is signed in at first.
    Answer first = call(current);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.json, "null");

    // An error code rejects, as its JSON string.
    Answer unauthorized = call(R"({"action":{"kind":"profile","name":"Ada"}})");
    EXPECT_FALSE(unauthorized.ok);
    EXPECT_EQ(unauthorized.json, R"("unauthorized")");

    // A view resolves, as the view's JSON.
    std::string view = signed_in_view();
    json::value parsed = json::parse(view);
    EXPECT_EQ(parsed.at("username").as_string(), "ada");
    EXPECT_EQ(parsed.at("name").as_string(), "Ada");
    EXPECT_FALSE(desktop_->slot.empty());

    Answer again = call(current);
    EXPECT_TRUE(again.ok);
    // Compared as text, not as parsed values: `current` must give the same members in the same
    // order as `register` did.
    EXPECT_EQ(again.json, view);

    Answer out = call(logout);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.json, "null");
    EXPECT_TRUE(desktop_->slot.empty());
    EXPECT_EQ(call(current).json, "null");

    Answer in = call(login_ada);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(in.json, view);
    EXPECT_EQ(call(current).json, view);
}

TEST_F(BridgeTest, RejectionsLeaveTheSlotAndTheTurnsAlone) {
    signed_in_view();
    // A copy, so that a later change of the slot shows up against it.
    const std::string token = desktop_->slot;

    struct Case {
        const char* what;
        std::string_view args;
        std::string label;
        std::string rejection;
    };
    // The malformed action from "settings" expects the parse error, not "forbidden": arguments are
    // checked before the window's label. The label must then equal "main" exactly, in case and
    // length.
    const std::vector<Case> cases = {
        {"empty argument object", "{}", "main", json_string(missing)},
        {"arguments not an object", "null", "main", json_string(missing)},
        {"other members only", R"({"Action":{"kind":"current"}})", "main", json_string(missing)},
        {"kind with a capital letter", R"({"action":{"kind":"Login"}})", "main",
         json_string(prefix +
                     "unknown variant `Login`, expected one of `current`, `register`, `login`, "
                     "`logout`, `profile`, `create`, `switch`, `rename`, `shortcuts`")},
        {"missing member", R"({"action":{"kind":"login","username":"ada"}})", "main",
         json_string(prefix + "missing field `password`")},
        {"malformed action from another window", R"({"action":{}})", "settings",
         json_string(prefix + "missing field `kind`")},
        {"another window", std::string_view(current), "settings", R"("forbidden")"},
        {"label differing in case", std::string_view(current), "Main", R"("forbidden")"},
        {"label with a suffix", std::string_view(current), "main ", R"("forbidden")"},
    };

    // With an action stuck in its turn, each of these is still answered: none
    // of them takes a turn or reaches the core.
    tovik::testing::StoreLock held(folder_ / "workspace.sqlite3");
    auto stuck = start(current);
    await_waiting(1);
    for (const Case& c : cases) {
        // The store is released after the loop, so a case that waited for a turn would hang here
        // instead of failing.
        Answer answer = call(c.args, c.label);
        EXPECT_FALSE(answer.ok) << c.what;
        EXPECT_EQ(answer.json, c.rejection) << c.what;
        EXPECT_EQ(desktop_->slot, token) << c.what;
        // The 1 is the stuck call; a rejected call that had queued would make it 2.
        EXPECT_EQ(desktop_->turns.waiting(), 1u) << c.what;
    }
    held.release();
    EXPECT_TRUE(stuck.get().ok);

    // An error from the core leaves the slot as it was, too.
    Answer foreign = call(R"({"action":{"kind":"switch","id":"no-such-workspace"}})");
    // The same code as for a foreign window, but here the label is right and the refusal comes
    // from the core.
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.json, R"("forbidden")");
    Answer weak = call(R"({"action":{"kind":"login","username":"ada","password":"short"}})");
    EXPECT_FALSE(weak.ok);
    EXPECT_EQ(desktop_->slot, token);

    // Still signed in as before.
    Answer still = call(current);
    EXPECT_TRUE(still.ok);
    EXPECT_EQ(json::parse(still.json).at("username").as_string(), "ada");
}

TEST_F(BridgeTest, CallsTakeTurnsInArrivalOrder) {
    std::string view = signed_in_view();
    ASSERT_EQ(call(logout).json, "null");

    // With one action stuck in its turn, both calls queue, the login first.
    tovik::testing::StoreLock held(folder_ / "workspace.sqlite3");
    auto stuck = start(current);
    await_waiting(1);
    // Each start waits for its place in the queue before the next one is made. Without these waits
    // either call could arrive first, as in the test below.
    auto login = start(login_ada);
    await_waiting(2);
    auto after = start(current);
    await_waiting(3);
    held.release();
    // It ran ahead of the login, while nobody was signed in.
    EXPECT_EQ(stuck.get().json, "null");

    Answer signed_in = login.get();
    Answer seen = after.get();
    EXPECT_TRUE(signed_in.ok) << signed_in.json;
    EXPECT_EQ(signed_in.json, view);
    // The current ran after the whole login, so it sees the new session.
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.json, view);
}

TEST_F(BridgeTest, CallsMadeAtOnceNeverInterleave) {
    std::string view = signed_in_view();
    ASSERT_EQ(call(logout).json, "null");

    auto login = start(login_ada);
    auto after = start(current);
    Answer signed_in = login.get();
    Answer seen = after.get();
    EXPECT_EQ(signed_in.json, view);
    // Either order is possible here; a half-finished login never shows.
    EXPECT_TRUE(seen.ok);
    // Null if `current` took its turn before the login, the whole view if after it.
    EXPECT_TRUE(seen.json == "null" || seen.json == view) << seen.json;
    EXPECT_EQ(call(current).json, view);
}

TEST_F(BridgeTest, OtherCommandsAreDeclined) {
    bool answered = false;
    for (std::string_view name : {"workspaces", "Workspace", "", "plugin:window|close"}) {
        EXPECT_FALSE(bridge_.handle(name, args_of(current), "main", [&answered](bool, std::string) {
            answered = true;
        })) << name;
    }
    // Lets the pool finish, so that a late callback would have set `answered` before it is read.
    // TearDown's own join then finds nothing left to wait for.
    runtime_.join();
    EXPECT_FALSE(answered);
}

TEST(BridgeWithoutDesktop, RejectsWithAText) {
    asio::thread_pool runtime(1);
    tovik::shell::Bridge bridge(runtime.get_executor());
    // Captured by reference, unlike in the fixture, so it has to outlive the callback.
    std::promise<Answer> promise;
    ASSERT_TRUE(
        bridge.handle("workspace", args_of(current), "main", [&promise](bool ok, std::string json) {
            promise.set_value({ok, std::move(json)});
        }));
    Answer answer = promise.get_future().get();
    EXPECT_FALSE(answer.ok);
    json::value parsed = json::parse(answer.json);
    // The wording is left open; the page just needs some text to show.
    ASSERT_TRUE(parsed.is_string());
    EXPECT_FALSE(parsed.as_string().empty());
    // The future can be ready while the callback is still inside `set_value`; this waits for it to
    // return before `promise` is destroyed.
    runtime.join();
}

}  // namespace
