// Two tovik-server instances on one PostgreSQL database, as behind a reverse
// proxy: a session made through one is valid at the other, one account's
// racing actions end as a serial order would, a write storm through both
// survives one of them being killed again and again, and a SQLite store moved
// with copy-store is served as it was (and copy-store writes only into an
// empty database).
#include "harness.hpp"
#include "support.hpp"

#include <boost/json/parse.hpp>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace harness;
namespace json = boost::json;
using tovik::testing::Kind;
using tovik::testing::Raw;
using tovik::testing::Scratch;

namespace {

const std::string current = R"({"kind":"current"})";

class Instances : public ::testing::Test {
  protected:
    void SetUp() override {
        TOVIK_NEED_POSTGRES(!tovik::testing::postgres_admin().empty());
        store = std::make_unique<Scratch>(Kind::postgres);
    }
    std::vector<std::string> on_store() const { return {"--store", store->address()}; }
    std::unique_ptr<Scratch> store;
};

std::string field(const Response& response, const char* name) {
    auto body = json::parse(response.body());
    return std::string(body.at(name).as_string());
}

TEST_F(Instances, ASessionFromOneIsValidAtTheOther) {
    Server one(on_store()), two(on_store());
    const std::string token = sign_up(one.port(), "ann");
    Response seen = api(two.port(), current, token);
    ASSERT_EQ(seen.result_int(), 200) << seen.body();
    EXPECT_EQ(field(seen, "username"), "ann");

    ASSERT_EQ(api(two.port(), R"({"kind":"profile","name":"Annie"})", token).result_int(), 200);
    EXPECT_EQ(field(api(one.port(), current, token), "name"), "Annie");

    ASSERT_EQ(api(one.port(), R"({"kind":"logout"})", token).result_int(), 200);
    Response after = api(two.port(), current, token);
    EXPECT_EQ(after.result_int(), 200);
    EXPECT_EQ(after.body(), "null");
}

// One username registered through both at once: one account, and the other
// is told `taken`.
TEST_F(Instances, RacingRegistrationsOfOneName) {
    Server one(on_store()), two(on_store());
    for (int i = 0; i < 6; ++i) {
        const std::string who = "twin" + std::to_string(i);
        std::string first, second;
        std::thread other([&] { second = api(two.port(), register_body(who)).body(); });
        first = api(one.port(), register_body(who)).body();
        other.join();
        std::multiset<std::string> bodies{first.substr(0, 11), second.substr(0, 11)};
        EXPECT_EQ(bodies, (std::multiset<std::string>{"\"taken\"", "{\"username\""})) << who;
    }
    EXPECT_EQ(Raw(*store).integer("SELECT count(*) FROM accounts"), 6);
}

// Writers on both instances while the first is killed with SIGKILL at random
// moments and restarted: every acknowledged create is there, and every
// workspace is whole.
TEST_F(Instances, AcknowledgedWritesSurviveKillingOne) {
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    constexpr int writers = 4, kills = 3;

    Server steady(on_store());
    std::vector<std::string> tokens;
    for (int i = 0; i < writers; ++i)
        tokens.push_back(sign_up(steady.port(), "writer" + std::to_string(i)));
    Storm storm;
    for (int round = 0; round < kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Server doomed(on_store());
        for (int w = 0; w < writers; ++w)
            storm.start(w % 2 ? steady.port() : doomed.port(), tokens[w]);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 500)(random)));
        doomed.stop(SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        storm.stop();
    }
    const auto acknowledged = storm.acknowledged();
    ASSERT_GT(acknowledged.size(), 20u) << "the storm wrote too little to show anything";

    Raw raw(*store);
    std::set<std::string> stored;
    for (auto& row : raw.rows("SELECT name FROM workspaces WHERE name LIKE 'c%'"))
        stored.insert(row[0]);
    for (const auto& workspace : acknowledged) EXPECT_TRUE(stored.contains(workspace)) << workspace;
    EXPECT_EQ(raw.rows(broken_workspaces), std::vector<std::vector<std::string>>{});
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(raw.integer("SELECT count(*) FROM memberships m JOIN accounts a ON "
                              "a.id=m.account_id WHERE preferred=1 AND a.username='writer" +
                              std::to_string(w) + "'"),
                  1);
    // The survivor still serves every writer.
    for (const auto& token : tokens)
        EXPECT_EQ(api(steady.port(), current, token).result_int(), 200);
}

// A populated SQLite store, moved with copy-store, then served by two
// instances: every account signs in and sees what it saw, and sessions made
// before the move still work.
TEST_F(Instances, CopiedStoreIsServedAsItWas) {
    Scratch file(Kind::sqlite);
    const std::string path = file.file().string();
    struct Account {
        std::string name, token, view;
    };
    std::vector<Account> accounts;
    {
        Server old({"--store", path});
        for (int i = 0; i < 3; ++i) {
            Account a{"mover" + std::to_string(i), {}, {}};
            a.token = sign_up(old.port(), a.name);
            for (int j = 0; j <= i; ++j)
                ASSERT_EQ(
                    api(old.port(),
                        R"({"kind":"create","name":"Place )" + std::to_string(j) + "\"}", a.token)
                        .result_int(),
                    200);
            a.view = api(old.port(), current, a.token).body();
            accounts.push_back(std::move(a));
        }
    }
    {
        Process copy({"copy-store", path, store->address()});
        ASSERT_EQ(copy.wait(), 0) << copy.stderr_text();
    }
    {
        Process again({"copy-store", path, store->address()});
        EXPECT_EQ(again.wait(), 1);  // the target is no longer empty
    }
    Server one(on_store()), two(on_store());
    for (const auto& a : accounts) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(api(two.port(), current, a.token).body(), a.view);
        Response login = api(one.port(), R"({"kind":"login","username":")" + a.name +
                                             R"(","password":"correct horse battery staple"})");
        EXPECT_EQ(login.body(), a.view);
    }
}

// copy-store writes only into a database that holds nothing: one with any
// relation in its schema is left as it was, while an empty one takes the copy.
TEST_F(Instances, CopyStoreRefusesATargetHoldingRelations) {
    Scratch file(Kind::sqlite);
    const std::string path = file.file().string();
    {
        Server old({"--store", path});
        sign_up(old.port(), "keeper");
    }
    const struct {
        const char* what;
        const char* sql;
    } cases[] = {
        {"a table", "CREATE TABLE notes(x integer)"},
        {"a view", "CREATE VIEW notes AS SELECT 1 AS x"},
        {"a sequence", "CREATE SEQUENCE notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch target(Kind::postgres);
        ASSERT_TRUE(Raw(target).exec(c.sql));
        Process copy({"copy-store", path, target.address()});
        EXPECT_EQ(copy.wait(), 1);
        EXPECT_EQ(Raw(target).text("SELECT coalesce(to_regclass('accounts')::text,'none')"),
                  "none");
    }
    Process copy({"copy-store", path, store->address()});
    ASSERT_EQ(copy.wait(), 0) << copy.stderr_text();
    EXPECT_EQ(Raw(*store).integer("SELECT count(*) FROM accounts"), 1);
}

// A database that lost a table under a running server: the internal answer
// is logged with PostgreSQL's words and code, and nothing of the request.
TEST_F(Instances, AnInternalAnswerIsLoggedWithItsCause) {
    Server server(on_store());
    const std::string token = sign_up(server.port(), "alice");
    ASSERT_TRUE(Raw(*store).exec("DROP TABLE sessions"));
    auto answer = api(server.port(), current, token);
    EXPECT_EQ(answer.result_int(), 500);
    EXPECT_EQ(answer.body(), R"("internal")");
    ASSERT_EQ(server.stop(), 0);
    const std::string text = server.process().stderr_text();
    EXPECT_TRUE(text.contains("error: internal answer to a current action after ")) << text;
    EXPECT_TRUE(text.contains(" ms: PostgreSQL 42P01: relation \"sessions\" does not exist"))
        << text;
    EXPECT_FALSE(text.contains(token));
}

}  // namespace
