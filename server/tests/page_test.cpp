// The embedded page as a running tovik-server serves it.
#include "harness.hpp"

#include "tovik/assets.hpp"

#include <brotli/decode.h>

#include <cmath>
#include <ctime>
#include <filesystem>

using namespace harness;
namespace assets = tovik::assets;

namespace {

const assets::Asset& first_script() {
    for (const auto& asset : assets::all())
        if (asset.path.ends_with(".js")) return asset;
    throw std::runtime_error("the page has no script");
}

std::string brotli_bytes(const assets::Asset& asset) {
    return {reinterpret_cast<const char*>(asset.brotli.data()), asset.brotli.size()};
}

// The page's policy as the server sends it: no one may frame it.
std::string server_policy() {
    return assets::policy() + "; frame-ancestors 'none'";
}

}  // namespace

TEST(Page, ServesAssetsAndFallsBackToIndex) {
    Server server;
    const assets::Asset& index = *assets::find("/index.html");
    const assets::Asset& script = first_script();
    const std::string script_path(script.path);
    struct Case {
        std::string target;
        const assets::Asset* asset;
    };
    const Case cases[] = {
        {"/", &index},
        {"/index.html", &index},
        {"/settings", &index},
        {"/?next=/overview", &index},
        {"/api/other", &index},
        {script_path, &script},
        {script_path + "?v=1", &script},
    };
    for (const auto& c : cases) {
        for (bool brotli : {true, false}) {
            SCOPED_TRACE(c.target + (brotli ? " (br)" : " (plain)"));
            std::vector<std::pair<std::string, std::string>> headers;
            if (brotli) headers.emplace_back("Accept-Encoding", "gzip, deflate, br");
            Response response = fetch(server.port(), request(http::verb::get, c.target, headers));
            ASSERT_EQ(response.result_int(), 200);
            EXPECT_EQ(response[http::field::content_type], c.asset->type);
            EXPECT_EQ(response[http::field::vary], "Accept-Encoding");
            EXPECT_EQ(response["x-tovik-temporary"], "1");
            if (brotli) {
                EXPECT_EQ(response[http::field::content_encoding], "br");
                EXPECT_EQ(response.body(), brotli_bytes(*c.asset));
            } else {
                EXPECT_EQ(response.find(http::field::content_encoding), response.end());
                EXPECT_EQ(response.body(), *assets::decompress(*c.asset));
                EXPECT_EQ(response.body().size(), c.asset->size);
            }
            bool html = c.asset == &index;
            EXPECT_EQ(response[http::field::cache_control],
                      html ? "no-cache" : "public, max-age=31536000, immutable");
            EXPECT_EQ(response["Content-Security-Policy"], html ? server_policy() : "");
            EXPECT_EQ(response["X-Content-Type-Options"], html ? "nosniff" : "");
            EXPECT_EQ(response["Referrer-Policy"], html ? "no-referrer" : "");
        }
    }
}

// Only page routes fall back to index.html: under /assets/ a name that is no
// asset is missing, not the page.
TEST(Page, MissingAssetsAreNotFound) {
    Server server;
    const std::string script(first_script().path);
    const std::pair<std::string, int> cases[] = {
        {"/assets/missing-0000.js", 404},
        {"/assets/missing-0000.css?v=1", 404},
        {"/assets/", 404},
        {"/assets", 200},
        {"/assetsettings", 200},
        {script, 200},
    };
    for (const auto& [target, status] : cases) {
        SCOPED_TRACE(target);
        for (auto method : {http::verb::get, http::verb::head}) {
            Response response = Client(server.port()).fetch(request(method, target));
            EXPECT_EQ(response.result_int(), status);
            if (status == 404) {
                EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
                EXPECT_EQ(response.find("Content-Security-Policy"), response.end());
            }
        }
    }
}

// Every answer, refusals of unreadable requests included, is dated (IMF-fixdate).
TEST(Page, EveryResponseCarriesDate) {
    Server server;
    auto raw = [&](const std::string& bytes) {
        Client client(server.port());
        client.write_raw(bytes);
        return client.read_until_closed();
    };
    const std::pair<const char*, std::string> cases[] = {
        {"page", raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")},
        {"missing asset",
         raw("GET /assets/x.js HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")},
        {"page method", raw("DELETE / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")},
        {"API", raw("POST /api/workspace HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nX-Tovik: workspace\r\nContent-Length: 18\r\n"
                    "Connection: close\r\n\r\n{\"kind\":\"current\"}")},
        {"no Host", raw("GET / HTTP/1.1\r\n\r\n")},
        {"header too large",
         raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n")},
    };
    for (const auto& [what, answer] : cases) {
        SCOPED_TRACE(what);
        auto at = answer.find("\r\nDate: ");
        ASSERT_NE(at, std::string::npos) << answer.substr(0, 200);
        std::string date = answer.substr(at + 8, answer.find("\r\n", at + 2) - at - 8);
        std::tm parts{};
        const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
        ASSERT_TRUE(end && *end == '\0') << date;
        EXPECT_EQ(date.size(), 29u) << date;
        EXPECT_LT(std::abs(std::difftime(timegm(&parts), std::time(nullptr))), 10.0) << date;
    }
}

TEST(Page, PolicyCarriesTheScriptHashes) {
    Server server;
    Response response = fetch(server.port(), request(http::verb::get, "/"));
    std::string policy(response["Content-Security-Policy"]);
    ASSERT_FALSE(assets::script_hashes().empty());
    std::string scripts = "script-src 'self'";
    for (auto hash : assets::script_hashes()) {
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
        scripts += " " + std::string(hash);
    }
    EXPECT_NE(policy.find(scripts + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("connect-src 'self';"), std::string::npos) << policy;
    EXPECT_NE(policy.find("object-src 'none'"), std::string::npos) << policy;
}

TEST(Page, HonoursAcceptEncoding) {
    Server server;
    const std::pair<std::string, bool> cases[] = {
        {"br", true},
        {"BR", true},
        {"gzip;q=1.0, br;q=0.5", true},
        {"*", true},
        {"br;q=0", false},
        {"br;q=0.000", false},
        {"*, br;q=0", false},
        {"gzip, deflate", false},
        {"identity", false},
        {"", false},
    };
    for (const auto& [header, brotli] : cases) {
        SCOPED_TRACE(header);
        Response response =
            fetch(server.port(), request(http::verb::get, "/", {{"Accept-Encoding", header}}));
        EXPECT_EQ(response[http::field::content_encoding], brotli ? "br" : "");
    }
}

TEST(Page, HeadAndOtherMethods) {
    Server server;
    const assets::Asset& index = *assets::find("/index.html");
    Client client(server.port());
    Response head = client.fetch(request(http::verb::head, "/"));
    EXPECT_EQ(head.result_int(), 200);
    EXPECT_EQ(head[http::field::content_length], std::to_string(index.size));
    EXPECT_EQ(head["Content-Security-Policy"], server_policy());
    EXPECT_TRUE(head.body().empty());
    // The connection is still in step after a HEAD.
    Response get = client.fetch(request(http::verb::get, "/"));
    EXPECT_EQ(get.body(), *assets::decompress(index));

    for (auto method : {http::verb::post, http::verb::put, http::verb::delete_}) {
        Response response = fetch(server.port(), request(method, "/", {}, "x"));
        EXPECT_EQ(response.result_int(), 405);
        EXPECT_EQ(response[http::field::allow], "GET, HEAD");
    }
}

TEST(Page, NoTemporaryHeaderWithAStore) {
    auto folder =
        std::filesystem::temp_directory_path() / ("tovik-page-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        Server server({"--store", (folder / "store.sqlite3").string()});
        Response page = fetch(server.port(), request(http::verb::get, "/"));
        Response api = harness::api(server.port(), R"({"kind":"current"})");
        Response refused = fetch(server.port(), request(http::verb::get, "/api/workspace"));
        for (const Response* response : {&page, &api, &refused})
            EXPECT_EQ(response->find("x-tovik-temporary"), response->end());
    }
    std::filesystem::remove_all(folder);
}
