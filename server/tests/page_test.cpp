// The embedded page as a running tovik-server serves it.
#include "harness.hpp"

#include "tovik/assets.hpp"

#include <brotli/decode.h>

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
        {"/assets/missing-0000.js", &index},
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
            EXPECT_EQ(response["Content-Security-Policy"], html ? assets::policy() : "");
            EXPECT_EQ(response["X-Content-Type-Options"], html ? "nosniff" : "");
            EXPECT_EQ(response["Referrer-Policy"], html ? "no-referrer" : "");
        }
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
    EXPECT_EQ(head["Content-Security-Policy"], assets::policy());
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
