// What tovik-server tells its operator on standard error, and what it never does.
#include "harness.hpp"
#include "tovik/version.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <regex>
#include <sstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

// getline drops the newlines, and a newline at the very end adds no empty last element. Empty text
// gives an empty vector, which is why callers check for that before using back().
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts lines and not occurrences: a line that holds the part twice still adds one.
std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const auto& line) { return line.contains(part); }));
}

const std::string password = "correct horse battery staple";  // register_body's

}  // namespace

// A session's life, a wrong password, refusals and a query string: every line
// has its level, each request its access line, and no secret shows anywhere.
TEST(Operator, EveryLineHasItsLevelAndNoSecret) {
    // Each request below puts a different secret where a careless log line might pick it up: the
    // password and the token, a wrong password, a cookie header, a broken body and a query string.
    // The log is then searched for them.
    Server server({"--temporary", "--access-log"});
    const std::string token = sign_up(server.port(), "alice");
    EXPECT_EQ(api(server.port(), R"({"kind":"current"})", token).result_int(), 200);
    const std::string wrong = "wrong-secret-password-41";
    EXPECT_EQ(
        api(server.port(), R"({"kind":"login","username":"alice","password":")" + wrong + R"("})")
            .result_int(),
        401);
    EXPECT_EQ(fetch(server.port(), request(http::verb::get, "/api/workspace",
                                           {{"Cookie", "tovik_session=" + token}}))
                  .result_int(),
              405);
    // The token is valid here, so the 400 comes from the body, which is not JSON. A parse error
    // that quoted its input would put body-secret into the log.
    EXPECT_EQ(api(server.port(), "{body-secret-77", token).result_int(), 400);
    EXPECT_EQ(fetch(server.port(), request(http::verb::get, "/?query-secret-55")).result_int(),
              200);
    Client refused(server.port());
    refused.write_raw("GET / HTTP/1.1\r\n\r\n");  // no Host: 400, then closed
    EXPECT_NE(refused.read_until_closed().find(" 400 "), std::string::npos);
    // The server has to be stopped before its standard error is read, since the shutdown lines
    // checked at the end are written only then.
    ASSERT_EQ(server.stop(), 0);

    const std::string text = server.process().stderr_text();
    auto lines = lines_of(text);
    // The match covers a whole line, so a message that carried a raw newline would leave a second
    // line without timestamp and level, and fail here.
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|notice|info): .+)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    for (const std::string& secret : {password, wrong, token, std::string("tovik_session"),
                                      std::string("body-secret"), std::string("query-secret")})
        EXPECT_FALSE(text.contains(secret)) << secret << " in:\n" << text;

    EXPECT_EQ(count(lines, "notice: tovik-server " + std::string(tovik::version) +
                               " listening on " + server.origin() + "; store temporary "),
              1u);
    EXPECT_EQ(count(lines, "; access log on"), 1u);
    struct Access {
        const char* name;
        std::string line;
        std::size_t times;
    };
    // The trailing space after each status closes the field. A request refused before it could be
    // read has no method or target to show, so both are logged as "-".
    const Access requests[] = {
        {"the registration and the current action",
         "info: access 127.0.0.1 POST /api/workspace 200 ", 2},
        {"the wrong password", "info: access 127.0.0.1 POST /api/workspace 401 ", 1},
        {"the wrong method", "info: access 127.0.0.1 GET /api/workspace 405 ", 1},
        {"the broken body", "info: access 127.0.0.1 POST /api/workspace 400 ", 1},
        {"the page, its query left out", "info: access 127.0.0.1 GET / 200 ", 1},
        {"the request without Host", "info: access 127.0.0.1 - - 400 ", 1},
    };
    for (const auto& r : requests)
        EXPECT_EQ(count(lines, r.line), r.times) << r.name << "\n" << text;
    // The table's counts add up to 2 + 1 + 1 + 1 + 1 + 1 = 7, so this total rules out access lines
    // that no entry expects.
    EXPECT_EQ(count(lines, "info: access "), 7u) << text;
    EXPECT_EQ(count(lines, "notice: stopping on SIGTERM: 0 requests in flight"), 1u) << text;
    EXPECT_EQ(count(lines, "notice: stopped: 0 requests drained"), 1u) << text;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("notice: exit 0")) << text;
}

// The journal keeps its own time and reads the level from the prefix: a line
// is the prefix and the message, and each start is told once, on one stream.
TEST(Operator, UnderTheJournalEachLineIsItsPriorityAndTheMessage) {
    Server server({"--temporary", "--access-log"}, {"JOURNAL_STREAM=stderr"});
    EXPECT_TRUE(server.ready_line().starts_with("<5>tovik-server ")) << server.ready_line();
    EXPECT_EQ(api(server.port(), R"({"kind":"current"})").result_int(), 200);
    ASSERT_EQ(server.stop(), 0);
    EXPECT_EQ(server.process().rest_of_stdout(), "");
    auto lines = lines_of(server.process().stderr_text());
    ASSERT_GE(lines.size(), 3u);
    const std::map<std::string, std::string> priorities = {
        {"access ", "6"}, {"stopping ", "5"}, {"stopped: ", "5"}, {"exit 0", "5"}};
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, std::regex(R"(<(\d)>(.+))"))) << line;
        EXPECT_FALSE(std::regex_search(line, std::regex(R"(\d\dZ|(error|warning|notice|info): )")))
            << line;
        for (const auto& [start, priority] : priorities) {
            if (match[2].str().starts_with(start)) {
                EXPECT_EQ(match[1], priority) << line;
            }
        }
    }
}

// A failed start under the journal: its priority and the message alone.
TEST(Operator, UnderTheJournalAFailedStartIsItsPriorityAndTheMessage) {
    Server running;
    Process process({"--listen", "127.0.0.1:" + std::to_string(running.port()), "--temporary"},
                    {"JOURNAL_STREAM=stderr"});
    EXPECT_EQ(process.wait(), 1);
    const std::string error = process.stderr_text();
    EXPECT_TRUE(error.starts_with("<3>tovik-server: cannot listen on 127.0.0.1:")) << error;
    EXPECT_FALSE(error.contains("error:")) << error;
}

// The throttle's refusals of one address come to one line in its window.
TEST(Operator, AThrottledAddressIsLoggedOncePerWindow) {
    Server server;
    const std::string body = R"({"kind":"login","username":"nobody","password":"whatever it is"})";
    int busy = 0;
    // Each comparison adds 0 or 1. Of 30 attempts 24 are let through to the password check or
    // another answer, and the last count expected is 6 refusals with 429.
    for (int i = 0; i < 30; ++i) busy += api(server.port(), body).result_int() == 429;
    EXPECT_EQ(busy, 6);
    ASSERT_EQ(server.stop(), 0);
    auto lines = lines_of(server.process().stderr_text());
    EXPECT_EQ(count(lines, "warning: sign-in throttle refusing 127.0.0.1: "), 1u);
    // The second count looks for the bare word, so it also catches a throttle line in another
    // wording: six refusals leave one line in total.
    EXPECT_EQ(count(lines, "throttle"), 1u);
}

// A store that lost a table: the internal answer is logged with SQLite's words,
// naming the statement that failed.
TEST(Operator, AnInternalAnswerIsLoggedWithItsCause) {
    // Declared before the servers, so the folder is destroyed after them and the store's file
    // outlives each process that has it open.
    Folder folder;
    const std::string store = (folder.path() / "workspace.sqlite3").string();
    std::string token;
    {
        // The first server creates the schema and the session, then exits, so that the table is
        // dropped from a file no server holds open. The second server starts on the damaged store.
        Server server({"--store", store});
        token = sign_up(server.port(), "alice");
        ASSERT_EQ(server.stop(), 0);
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE sessions", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Server server({"--store", store});
    auto answer = api(server.port(), R"({"kind":"current"})", token);
    EXPECT_EQ(answer.result_int(), 500);
    // The client learns only "internal"; the cause goes to the log alone.
    EXPECT_EQ(answer.body(), R"("internal")");
    ASSERT_EQ(server.stop(), 0);
    const std::string text = server.process().stderr_text();
    auto lines = lines_of(text);
    EXPECT_EQ(count(lines, "error: internal answer to a current action after "), 1u) << text;
    // The number is SQLite's result code, 1 for SQLITE_ERROR. The expected text stops inside the
    // quoted statement, so the rest of the query can change without touching this test.
    EXPECT_EQ(count(lines, " ms: SQLite 1: no such table: sessions in \"SELECT s.account_id"), 1u)
        << text;
    EXPECT_FALSE(text.contains(token));
}

// One client opening connection after connection at the cap: each one closes
// the longest idle, but the log shows the first closing of each 10 s and one
// count of the rest, not a line per closing.
TEST(Operator, AFloodOfClosingsAtTheCapIsSummarised) {
    Server server({"--temporary", "--max-connections", "2"});
    const auto began = std::chrono::steady_clock::now();
    constexpr int opened = 200;
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < opened; ++i) held.push_back(std::make_unique<Client>(server.port()));
    // A request after the flood is served, so every earlier arrival has been
    // taken in. The connection threads may take the last arrivals in another
    // order and close this one for them: then it asks again.
    int status = 0;
    for (int attempt = 0; attempt < 20 && status != 200; ++attempt) {
        try {
            status = fetch(server.port(), request(http::verb::get, "/")).result_int();
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(status, 200);
    ASSERT_EQ(server.stop(), 0);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
            .count();
    const std::string text = server.process().stderr_text();
    auto lines = lines_of(text);
    const std::size_t shown = count(lines, "warning: closing the connection from 127.0.0.1, idle ");
    EXPECT_EQ(count(lines, " ms, to make room at the cap of 2 connections"), shown);
    // One shown per interval the flood lasted, and the rest counted.
    EXPECT_GE(shown, 1u);
    EXPECT_LE(shown, static_cast<std::size_t>(seconds / 10 + 1)) << text;
    std::size_t counted = 0, summaries = 0;
    const std::regex summary(R"(warning: connection cap: (\d+) more such lines in the 10 s after)");
    for (const auto& line : lines) {
        std::smatch match;
        if (!std::regex_search(line, match, summary)) continue;
        ++summaries;
        counted += std::stoul(match[1]);
    }
    EXPECT_LE(summaries, shown);
    // Every arrival past the first two closed one connection.
    EXPECT_GE(shown + counted, static_cast<std::size_t>(opened - 2)) << text;
    EXPECT_LE(lines.size(), 2 * shown + 8) << text;
}

// Behind the trusted proxy the access log names the client it forwarded for.
TEST(Operator, TheAccessLogNamesTheForwardedClient) {
    Server server({"--temporary", "--access-log", "--trusted-proxy", "127.0.0.1"});
    auto forwarded =
        request(http::verb::get, "/", {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}});
    EXPECT_EQ(fetch(server.port(), forwarded).result_int(), 200);
    ASSERT_EQ(server.stop(), 0);
    auto lines = lines_of(server.process().stderr_text());
    EXPECT_EQ(count(lines, "info: access 203.0.113.9 GET / 200 "), 1u);
}
