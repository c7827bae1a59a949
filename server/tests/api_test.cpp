// The workspace API of a running tovik-server.
#include "harness.hpp"
#include "support.hpp"

#include "tovik/model.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

using namespace harness;
namespace json = boost::json;

namespace {

// The reader's words for a body it refuses; a body it reads has none.
std::string read_failure(std::string_view body) {
    // json::parse throws on malformed text, so call this with well-formed JSON alone. If the
    // reader came to accept such a body, the fallback words would fail the comparison with the
    // server's answer.
    auto read = tovik::model::read(json::parse(body));
    return read ? "read as an action" : read.error();
}

// Serialising a string value adds the quotes and escapes that the wire form has, so the result can
// be compared with a response body byte for byte.
std::string json_quoted(std::string_view text) {
    return json::serialize(json::value(text));
}

void expect_api_headers(const Response& response) {
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_EQ(response[http::field::cache_control], "no-store");
}

// The probe used throughout: it changes nothing, answers null when nobody is signed in and the
// account's view when a valid token comes with it.
const std::string current = R"({"kind":"current"})";

using tovik::testing::Kind;
using tovik::testing::Scratch;

// Every case on both kinds of store: a temporary file, or a new PostgreSQL
// database for each server the case starts.
class Api : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        // The `||` stops at the first half for SQLite, so those cases never ask for a PostgreSQL
        // admin address.
        TOVIK_NEED_POSTGRES(GetParam() == Kind::sqlite ||
                            !tovik::testing::postgres_admin().empty());
    }
    // The arguments of a server on a fresh store, then `more`.
    std::vector<std::string> fresh(std::vector<std::string> more = {}) {
        // A temporary store needs no Scratch, so stores_ stays empty for SQLite and last_store()
        // must not be called there.
        if (GetParam() == Kind::sqlite) {
            more.insert(more.begin(), "--temporary");
            return more;
        }
        // The fixture owns the Scratch, so the database object outlives the server, which is a
        // local of the test body. The reference points into the vector and holds until the next
        // emplace_back.
        const auto& store = stores_.emplace_back(std::make_unique<Scratch>(Kind::postgres));
        more.insert(more.begin(), {"--store", store->address()});
        return more;
    }
    // Needs an earlier fresh() on PostgreSQL: back() of an empty vector is undefined.
    const Scratch& last_store() const { return *stores_.back(); }
    // True when fresh() passes --temporary, and so when responses of such a server must carry
    // x-tovik-temporary.
    bool temporary() const { return GetParam() == Kind::sqlite; }

  private:
    std::vector<std::unique_ptr<Scratch>> stores_;
};
INSTANTIATE_TEST_SUITE_P(Stores, Api, ::testing::ValuesIn(tovik::testing::kinds()),
                         tovik::testing::kind_name);

}  // namespace

TEST_P(Api, RefusesAndReadsRequests) {
    Server server(fresh());
    const std::string origin = server.origin();
    const std::string host_origin = "http://localhost:" + std::to_string(server.port());
    // JSON allows trailing blanks, so padding changes the size and not the meaning: 18 bytes of
    // action plus 65518 spaces make exactly 65536. The row that adds one more space is the first
    // size refused.
    std::string padded_current = current + std::string(64 * 1024 - current.size(), ' ');
    // Well formed except for `remember`, which shows that an unknown member is refused rather than
    // ignored.
    const std::string login_extra =
        R"({"kind":"login","username":"ann","password":"p","remember":true})";

    struct Case {
        std::string name;
        Request request;
        unsigned status;
        std::string body;  // empty: any JSON string
        std::string allow = {};
    };
    // Takes the request by value, so the caller's copy stays as it was and calls can be nested.
    auto without = [](Request r, std::string name) {
        r.erase(name);
        return r;
    };
    // Set replaces a field of that name, so a row ends up with one Host or one Origin and not two.
    auto with = [](Request r, std::string name, std::string value) {
        r.set(name, value);
        return r;
    };
    // Most refusals change a header or two of a request that otherwise gets 200 and null, so the
    // status can be put down to that change. The rows also fix an order of checks: Session hands
    // an oversize request to the Api with its body unread, and the Api weighs the headers before
    // the size, hence 403 and not 413 when both are wrong.
    std::vector<Case> cases = {
        {"GET", request(http::verb::get, "/api/workspace"), 405, "\"invalid\"", "POST"},
        {"PUT", request(http::verb::put, "/api/workspace", {}, current), 405, "\"invalid\"",
         "POST"},
        {"no content type", without(api_request(current), "Content-Type"), 403, "\"forbidden\""},
        {"text content type", with(api_request(current), "Content-Type", "text/plain"), 403,
         "\"forbidden\""},
        {"no X-Tovik", without(api_request(current), "X-Tovik"), 403, "\"forbidden\""},
        {"wrong X-Tovik", with(api_request(current), "X-Tovik", "other"), 403, "\"forbidden\""},
        {"foreign origin", with(api_request(current), "Origin", "http://evil.example"), 403,
         "\"forbidden\""},
        {"opaque origin", with(api_request(current), "Origin", "null"), 403, "\"forbidden\""},
        {"other port", with(api_request(current), "Origin", "http://127.0.0.1:1"), 403,
         "\"forbidden\""},
        {"own origin", with(api_request(current), "Origin", origin), 200, "null"},
        {"host origin",
         with(with(api_request(current), "Host", "localhost:" + std::to_string(server.port())),
              "Origin", host_origin),
         200, "null"},
        {"rebound host name",
         with(with(api_request(current), "Host", "evil.example:" + std::to_string(server.port())),
              "Origin", "http://evil.example:" + std::to_string(server.port())),
         403, "\"forbidden\""},
        {"no origin, rebound host name",
         with(api_request(current), "Host", "evil.example:" + std::to_string(server.port())), 403,
         "\"forbidden\""},
        {"no origin, loopback name",
         with(api_request(current), "Host", "localhost:" + std::to_string(server.port())), 200,
         "null"},
        {"https origin without a secure cookie",
         with(with(api_request(current), "Host", "127.0.0.1:" + std::to_string(server.port())),
              "Origin", "https://127.0.0.1:" + std::to_string(server.port())),
         403, "\"forbidden\""},
        {"loopback address of another number",
         with(with(api_request(current), "Host", "127.0.0.2:" + std::to_string(server.port())),
              "Origin", "http://127.0.0.2:" + std::to_string(server.port())),
         200, "null"},
        {"name beginning like a loopback address",
         with(with(api_request(current), "Host",
                   "127.evil.example:" + std::to_string(server.port())),
              "Origin", "http://127.evil.example:" + std::to_string(server.port())),
         403, "\"forbidden\""},
        {"no origin, name beginning like a loopback address",
         with(api_request(current), "Host", "127.evil.example:" + std::to_string(server.port())),
         403, "\"forbidden\""},
        {"no origin, loopback address of another number",
         with(api_request(current), "Host", "127.0.0.2:" + std::to_string(server.port())), 200,
         "null"},
        {"json with charset",
         with(api_request(current), "Content-Type", "application/json; charset=utf-8"), 200,
         "null"},
        {"64 KiB body", api_request(padded_current), 200, "null"},
        {"64 KiB + 1 body", api_request(padded_current + " "), 413, "\"invalid\""},
        {"forbidden wins over size", without(api_request(padded_current + " "), "Content-Type"),
         403, "\"forbidden\""},
        {"not JSON", api_request("{kind"), 400, ""},
        {"empty body", api_request(""), 400, ""},
        {"trailing garbage", api_request(current + "x"), 400, ""},
        {"unknown kind", api_request(R"({"kind":"nope"})"), 400,
         json_quoted(read_failure(R"({"kind":"nope"})"))},
        {"not an object", api_request("[1,2]"), 400, json_quoted(read_failure("[1,2]"))},
        {"repeated member", api_request(R"({"kind":"current","kind":"logout"})"), 400,
         "\"duplicate field `kind`\""},
        {"extra member", api_request(login_extra), 400, json_quoted(read_failure(login_extra))},
    };

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = fetch(server.port(), c.request);
        EXPECT_EQ(response.result_int(), c.status);
        expect_api_headers(response);
        // Session::complete adds this field to whatever goes out, so refusals are held to it as
        // well as answers.
        if (temporary())
            EXPECT_EQ(response["x-tovik-temporary"], "1");
        else
            EXPECT_EQ(response.find("x-tovik-temporary"), response.end());
        // Rows with no expected body are those where the JSON parser itself fails. Its wording is
        // left open, and the answer just has to be a JSON string that is not empty.
        if (c.body.empty()) {
            json::value body = json::parse(response.body());
            // Stops here on another type, because as_string below would throw.
            ASSERT_TRUE(body.is_string()) << response.body();
            EXPECT_FALSE(body.as_string().empty());
        } else {
            EXPECT_EQ(response.body(), c.body);
        }
        if (!c.allow.empty()) {
            EXPECT_EQ(response[http::field::allow], c.allow);
        }
        // No row signs in or brings a session token, so there is no cookie to set or clear.
        EXPECT_EQ(response.find(http::field::set_cookie), response.end());
    }
}

TEST_P(Api, PublicOriginBehindAProxy) {
    Server server(fresh({"--public-origin", "https://Tovik.example:443/"}));
    const std::string own = server.origin();
    struct Case {
        std::string name;
        std::string host;
        std::optional<std::string> origin;
        unsigned status;
    };
    // Scheme, host and port all count: the same name on port 8443 or over http is refused. With no
    // Origin the Host alone decides. The last row shows that a public origin is added to the
    // listened one and does not replace it.
    const Case cases[] = {
        {"public origin", "tovik.example", "https://tovik.example", 200},
        {"public host, no origin", "tovik.example", std::nullopt, 200},
        {"public host, other port, no origin", "tovik.example:8443", std::nullopt, 403},
        {"public name over http", "tovik.example", "http://tovik.example", 403},
        {"foreign origin", "tovik.example", "https://evil.example", 403},
        {"foreign host, no origin", "evil.example", std::nullopt, 403},
        {"own origin still", "127.0.0.1", own, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r = api_request(current);
        r.set(http::field::host, c.host);
        if (c.origin) r.set(http::field::origin, *c.origin);
        EXPECT_EQ(fetch(server.port(), r).result_int(), c.status);
    }
}

TEST_P(Api, AnswersEachErrorWithItsStatus) {
    Server server(fresh());
    // Registers the name that the first row finds taken, and gives the token for the last row and
    // for the check after the loop.
    const std::string token = sign_up(server.port(), "alice");

    struct Case {
        std::string name;
        std::string body;
        std::string token;
        unsigned status;
        std::string code;
    };
    // The two 64-character values have the right shape but name nothing of alice's, so they get
    // past the reader and fail at the lookup: an unknown token is 401, while a workspace that a
    // signed-in user cannot enter is 403.
    const Case cases[] = {
        {"taken", register_body("alice"), "", 409, "taken"},
        {"invalid",
         R"({"kind":"register","username":"bob","password":"short","name":"B","workspace":"W"})",
         "", 400, "invalid"},
        {"credentials",
         R"({"kind":"login","username":"alice","password":"not the right password"})", "", 401,
         "credentials"},
        {"unauthorized", R"({"kind":"profile","name":"Someone"})", "", 401, "unauthorized"},
        {"unauthorized with a stale token", R"({"kind":"profile","name":"Someone"})",
         std::string(64, 'a'), 401, "unauthorized"},
        {"forbidden", R"({"kind":"switch","id":")" + std::string(64, '0') + "\"}", token, 403,
         "forbidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = api(server.port(), c.body, c.token);
        EXPECT_EQ(response.result_int(), c.status);
        // An error body is the bare code as a JSON string, quotes included: taken arrives as
        // "taken".
        EXPECT_EQ(response.body(), "\"" + c.code + "\"");
        expect_api_headers(response);
        // This holds for the stale token too: a refused action leaves the cookie alone, whereas
        // `current` with a stale token clears it (SessionCookieIsSetAndCleared).
        EXPECT_EQ(response.find(http::field::set_cookie), response.end());
    }
    // The session survived all of that.
    Response view = api(server.port(), current, token);
    // Must stop on failure, since an error body is a string and at() below would throw.
    ASSERT_EQ(view.result_int(), 200);
    EXPECT_EQ(json::parse(view.body()).at("username"), "alice");
}

TEST_P(Api, ThrottledAttemptsAreBusy) {
    Server server(fresh());
    // Field-rule failures still count as attempts, and cost no password hashing.
    const std::string attempt = R"({"kind":"login","username":"x","password":"fifteen chars!!"})";
    // The window holds 24 attempts for one address. Each must be 400, which proves that it was
    // admitted and then failed the field rules.
    for (int i = 0; i < 24; ++i) ASSERT_EQ(api(server.port(), attempt).result_int(), 400) << i;
    Response response = api(server.port(), attempt);
    // The 25th has the same body as the others, so 429 in place of 400 shows that the throttle is
    // asked before the fields are judged.
    EXPECT_EQ(response.result_int(), 429);
    EXPECT_EQ(response.body(), "\"busy\"");
    // When to try again: within the minute, never "now".
    ASSERT_NE(response.find(http::field::retry_after), response.end());
    const int retry = std::stoi(std::string(response[http::field::retry_after]));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 60);
}

TEST_P(Api, AttemptsAreCountedPerAddress) {
    // Field-rule failures count as attempts and cost no hashing.
    const std::string attempt = R"({"kind":"login","username":"x","password":"fifteen chars!!"})";
    // Opens a new connection from the given loopback address for each attempt, so counts that add
    // up belong to the address and not to a connection. Without `forwarded` no X-Forwarded-For is
    // sent.
    auto from = [&](const Server& server, const std::string& source,
                    std::optional<std::string> forwarded = std::nullopt) {
        Client client(server.port(), source);
        std::vector<std::pair<std::string, std::string>> extra;
        if (forwarded) extra.emplace_back("X-Forwarded-For", *forwarded);
        return client.fetch(api_request(attempt, {}, extra)).result_int();
    };
    {
        Server server(fresh());
        for (int i = 0; i < 24; ++i) ASSERT_EQ(from(server, "127.0.0.2"), 400u) << i;
        // Both servers in this test are tried up to and past the limit: 24 admitted, the next
        // refused.
        EXPECT_EQ(from(server, "127.0.0.2"), 429u);
        // Another address has its own 24 places; a forwarded address from a peer
        // that is not the trusted proxy changes nothing.
        EXPECT_EQ(from(server, "127.0.0.3"), 400u);
        EXPECT_EQ(from(server, "127.0.0.2", "10.0.0.9"), 429u);
    }
    {
        Server server(fresh({"--trusted-proxy", "127.0.0.2"}));
        for (int i = 0; i < 24; ++i) ASSERT_EQ(from(server, "127.0.0.2", "10.0.0.1"), 400u) << i;
        EXPECT_EQ(from(server, "127.0.0.2", "10.0.0.1"), 429u);
        // The proxy's last entry names the client; earlier ones are the client's own say.
        EXPECT_EQ(from(server, "127.0.0.2", "10.0.0.2"), 400u);
        EXPECT_EQ(from(server, "127.0.0.2", "10.0.0.2, 10.0.0.1"), 429u);
        // Without a usable X-Forwarded-For the proxy itself is the client.
        EXPECT_EQ(from(server, "127.0.0.2"), 400u);
        EXPECT_EQ(from(server, "127.0.0.2", "not an address"), 400u);
        // Anyone else is counted by their own address.
        for (int i = 0; i < 24; ++i)
            ASSERT_EQ(from(server, "127.0.0.3", "10.0.1." + std::to_string(i)), 400u) << i;
        // The 24 forwarded addresses before this all differed, so a refusal now can come only from
        // counting by the peer, 127.0.0.3.
        EXPECT_EQ(from(server, "127.0.0.3", "10.0.2.1"), 429u);
    }
}

// An IPv6 host is given a /64 to rotate through, and zones name one address:
// attempts count by the /64, zone left out; an IPv4-mapped address is its IPv4.
TEST_P(Api, IPv6AttemptsAreCountedByTheirSlash64) {
    const std::string attempt = R"({"kind":"login","username":"x","password":"fifteen chars!!"})";
    Server server(fresh({"--trusted-proxy", "127.0.0.2"}));
    auto from = [&](const std::string& forwarded) {
        // The connection always comes from the trusted proxy, so the forwarded text alone decides
        // who is counted.
        Client client(server.port(), "127.0.0.2");
        return client.fetch(api_request(attempt, {}, {{"X-Forwarded-For", forwarded}}))
            .result_int();
    };
    struct Case {
        const char* what;
        // Taken in turn, so that no single spelling fills the window: three addresses get 8
        // attempts each, two get 12. The refusal that follows needs them to share one count.
        std::vector<std::string> spread;  // 24 attempts over these
        // In the first two rows this is a spelling not used in `spread`, so a count kept per
        // address text would admit it.
        std::string then;                 // refused: the same client
        // Just outside the group: 2001:db8:1:3 differs from 2001:db8:1:2 in the fourth 16-bit
        // block, the last one inside a /64.
        std::string other;                // admitted: another client
    } cases[] = {
        {"addresses in one /64",
         {"2001:db8:1:2::1", "2001:db8:1:2::ffff", "2001:db8:1:2:abcd::9"},
         "2001:db8:1:2:ffff:ffff:ffff:ffff",
         "2001:db8:1:3::1"},
        {"zones of one address", {"fe80::1%1", "fe80::1%2", "fe80::1"}, "fe80::1%7", "fe81::1"},
        {"IPv4-mapped and IPv4", {"::ffff:10.9.0.1", "10.9.0.1"}, "::ffff:10.9.0.1", "10.9.0.2"},
    };
    // The rows share one server and its counts, so their clients must not overlap; a new row needs
    // addresses that no other row uses.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (std::size_t i = 0; i < 24; ++i)
            ASSERT_EQ(from(c.spread[i % c.spread.size()]), 400u) << i;
        EXPECT_EQ(from(c.then), 429u);
        EXPECT_EQ(from(c.other), 400u);
    }
}

TEST_P(Api, PasswordFloodIsBusyBeyondTheQueue) {
    // Every request comes from its own address (through the trusted proxy), so
    // the throttle admits them all; the queue in front of the password gate
    // does not.
    Server server(fresh({"--trusted-proxy", "127.0.0.1"}));
    // Must stay well above ServerSettings::password_queue, 64 by default, or nothing would be
    // turned away.
    constexpr int flood = 100;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < flood; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        clients.back()->send(api_request(
            R"({"kind":"login","username":"nobody","password":"correct horse battery staple"})", {},
            {{"X-Forwarded-For",
              "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)}}));
    }
    int busy = 0, credentials = 0;
    for (auto& client : clients) {
        Response response = client->receive();
        if (response.body() == "\"busy\"") ++busy;
        if (response.body() == "\"credentials\"") ++credentials;
    }
    // How many are refused depends on timing, since a place that frees up lets a later request in.
    // Only bounds are checked: some are refused, and at least a full queue of 64 is served.
    EXPECT_GT(busy, 0);
    EXPECT_GE(credentials, 64);
    // Rules out a third kind of answer, such as an internal error.
    EXPECT_EQ(busy + credentials, flood);
}

TEST_P(Api, StoreFailureIsInternal) {
    // The process id keeps test processes running side by side out of each other's folder.
    auto folder =
        std::filesystem::temp_directory_path() / ("tovik-api-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    auto file = folder / "broken.sqlite3";
    {
        // The SQLite case needs a file whose path the test knows, so it names one instead of using
        // --temporary.
        Server server(temporary() ? std::vector<std::string>{"--store", file.string()} : fresh());
        const std::string token = sign_up(server.port(), "carol");
        if (temporary()) {
            // Overwrite the database under the running server.
            std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
            // Opening with both in and out keeps the existing file, and writing starts at offset
            // 0, so the 8192 bytes replace the SQLite header and what follows it. The stream
            // closes at the end of this block, which flushes it before the request is sent.
            std::string garbage(8192, 'x');
            out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        } else {
            // The view that `current` builds needs this table, so the same request fails on
            // PostgreSQL while the connection itself still works.
            ASSERT_TRUE(tovik::testing::Raw(last_store()).exec("DROP TABLE activity"));
        }
        Response response = api(server.port(), current, token);
        EXPECT_EQ(response.result_int(), 500);
        EXPECT_EQ(response.body(), "\"internal\"");
        expect_api_headers(response);
        // Neither kind of server here was started with --temporary.
        EXPECT_EQ(response.find("x-tovik-temporary"), response.end());
    }
    // Comes after the server's block, so the server is gone before its file is removed.
    std::filesystem::remove_all(folder);
}

TEST_P(Api, SessionCookieIsSetAndCleared) {
    Server server(fresh());
    Response registered = api(server.port(), register_body("dave"));
    ASSERT_EQ(registered.result_int(), 200);
    auto token = cookie_token(registered);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    // The whole string is compared, so the order of attributes counts too. 28800 seconds are 8
    // hours, and Path=/api keeps the cookie off requests for the page.
    EXPECT_EQ(registered[http::field::set_cookie],
              "tovik_session=" + *token + "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=28800");
    EXPECT_EQ(json::parse(registered.body()).at("username"), "dave");

    // A valid session changes nothing; the cookie may sit among others.
    Response view =
        fetch(server.port(),
              api_request(current, "", {{"Cookie", "a=b; tovik_session=" + *token + "; c=d"}}));
    EXPECT_EQ(view.result_int(), 200);
    EXPECT_EQ(json::parse(view.body()).at("username"), "dave");
    // Use does not send the cookie again, so the browser's 8 hours run from the sign-in.
    EXPECT_EQ(view.find(http::field::set_cookie), view.end());

    // Signing in again replaces the token; the old one no longer works and is cleared.
    Response login = api(
        server.port(),
        R"({"kind":"login","username":"dave","password":"correct horse battery staple"})", *token);
    ASSERT_EQ(login.result_int(), 200);
    auto second = cookie_token(login);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *token);
    // Browsers tell cookies apart by name, domain and path, so clearing must repeat Path=/api to
    // hit the one that was set; Max-Age=0 makes it expire at once.
    const std::string cleared = "tovik_session=; Path=/api; HttpOnly; SameSite=Strict; Max-Age=0";
    Response stale = api(server.port(), current, *token);
    // A stale token is no error for `current`: it answers as for nobody, with 200 and null, and
    // clears the cookie.
    EXPECT_EQ(stale.result_int(), 200);
    EXPECT_EQ(stale.body(), "null");
    EXPECT_EQ(stale[http::field::set_cookie], cleared);

    Response logout = api(server.port(), R"({"kind":"logout"})", *second);
    EXPECT_EQ(logout.result_int(), 200);
    EXPECT_EQ(logout.body(), "null");
    EXPECT_EQ(logout[http::field::set_cookie], cleared);
    // Sends the token again after logout, which shows that the session ended on the server and not
    // just in the browser.
    EXPECT_EQ(api(server.port(), current, *second).body(), "null");

    // Nobody signed in and no cookie: nothing to clear.
    Response anonymous = api(server.port(), current);
    EXPECT_EQ(anonymous.body(), "null");
    EXPECT_EQ(anonymous.find(http::field::set_cookie), anonymous.end());
}

TEST_P(Api, SecureCookieOption) {
    Server server(fresh({"--secure-cookie"}));
    Response registered = api(server.port(), register_body("erin"));
    ASSERT_EQ(registered.result_int(), 200);
    auto token = cookie_token(registered);
    ASSERT_TRUE(token);
    EXPECT_EQ(registered[http::field::set_cookie],
              "tovik_session=" + *token +
                  "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=28800; Secure");
    Response logout = api(server.port(), R"({"kind":"logout"})", *token);
    // Secure is on the clearing cookie as well, so the option covers both forms.
    EXPECT_EQ(logout[http::field::set_cookie],
              "tovik_session=; Path=/api; HttpOnly; SameSite=Strict; Max-Age=0; Secure");

    // Behind an HTTPS proxy the page's origin is https; without the option the
    // same request is refused (RefusesAndReadsRequests).
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    Request https = api_request(current);
    https.set(http::field::host, host);
    https.set(http::field::origin, "https://" + host);
    // The option lets an https Origin match the server's own Host although the connection itself
    // is plain http. The host name is still checked, as the refusal below shows.
    EXPECT_EQ(fetch(server.port(), https).result_int(), 200);
    https.set(http::field::origin, "https://evil.example:" + std::to_string(server.port()));
    EXPECT_EQ(fetch(server.port(), https).result_int(), 403);
}

TEST_P(Api, OneTokenRunsOneAtATime) {
    Server server(fresh());
    const std::string token = sign_up(server.port(), "frank");
    constexpr int count = 16;
    // Every request is on the wire before any answer is read.
    std::vector<std::unique_ptr<Client>> clients;
    // One connection per request, because a session handles its requests one after another and
    // would put them in order by itself.
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<Client>(server.port()));
        char name[16];
        // Names run from w00 to w15, all distinct, so a set of names counts the workspaces
        // correctly.
        std::snprintf(name, sizeof name, "w%02d", i);
        clients.back()->send(
            api_request(R"({"kind":"create","name":")" + std::string(name) + "\"}", token));
    }
    // Run one at a time, each view holds the workspaces of all earlier ones: the sets
    // form one chain, one more workspace at each step.
    std::vector<std::set<std::string>> seen;
    // Answers are read in the order of sending, which need not be the order in which the server
    // ran them; hence the sort below.
    for (auto& client : clients) {
        Response response = client->receive();
        ASSERT_EQ(response.result_int(), 200) << response.body();
        std::set<std::string> names;
        json::value view = json::parse(response.body());
        for (const auto& w : view.at("workspaces").as_array())
            names.insert(std::string(w.at("name").as_string()));
        seen.push_back(std::move(names));
    }
    // Size gives back the running order if the actions did not overlap. Two that overlapped could
    // show equal sizes, or sets of which neither holds the other.
    std::sort(seen.begin(), seen.end(),
              [](const auto& a, const auto& b) { return a.size() < b.size(); });
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // The first to run sees "Home" and its own, so 2; the last of the 16 sees 17.
        EXPECT_EQ(seen[i].size(), i + 2);  // "Home" plus i + 1 created
        if (i > 0) {
            // std::includes needs sorted ranges, which std::set provides. Sizes alone would miss a
            // view that lost one workspace and gained another.
            EXPECT_TRUE(std::includes(seen[i].begin(), seen[i].end(), seen[i - 1].begin(),
                                      seen[i - 1].end()));
        }
    }
}

TEST_P(Api, ManyTokensRunTogether) {
    Server server(fresh());
    // 48 requests in all, six sharing each token, so the answers also show that no view goes to
    // the wrong account.
    constexpr int accounts = 8, per_account = 6;
    std::vector<std::string> tokens;
    for (int i = 0; i < accounts; ++i)
        tokens.push_back(sign_up(server.port(), "user" + std::to_string(i)));

    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<std::string> answers(accounts * per_account);
    for (int i = 0; i < accounts * per_account; ++i) {
        // `i` is copied because the loop goes on changing it; what is taken by reference lives
        // until the joins below.
        threads.emplace_back([&, i] {
            Response response = api(server.port(), current, tokens[i % accounts]);
            // A failure is stored as text, such as "status 500", and compared on the main thread,
            // where the message can name the request.
            answers[i] = response.result_int() == 200
                             ? std::string(json::parse(response.body()).at("username").as_string())
                             : "status " + std::to_string(response.result_int());
        });
    }
    // All threads must be joined before `answers` is read; for example, answer 13 must be user5,
    // as 13 % 8 is 5.
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < accounts * per_account; ++i)
        EXPECT_EQ(answers[i], "user" + std::to_string(i % accounts)) << i;
}
