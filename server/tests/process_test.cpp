// tovik-server as a process: command line, start-up failures, stopping, bad clients.
#include "harness.hpp"
#include "tovik/version.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace harness;
namespace fs = std::filesystem;

namespace {

std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(Process, StopsCleanlyOnSignals) {
    for (int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        Folder tmp;
        Server server({"--temporary"}, {"TMPDIR=" + tmp.path().string()});
        EXPECT_EQ(server.ready_line(), "TOVIK server listening on " + server.origin());

        // The private store exists while the server runs, readable by its owner only.
        ASSERT_EQ(entries(tmp.path()), 1u);
        auto store = fs::directory_iterator(tmp.path())->path();
        struct stat info {};
        ASSERT_EQ(stat(store.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        // A kept-alive connection that sits idle is closed, not waited for.
        Client idle(server.port());
        ASSERT_EQ(idle.fetch(api_request(R"({"kind":"current"})")).result_int(), 200);

        EXPECT_EQ(server.stop(number), 0);
        EXPECT_EQ(idle.read_until_closed(), "");
        EXPECT_EQ(server.process().rest_of_stdout(), "");
        EXPECT_EQ(entries(tmp.path()), 0u);
    }
}

TEST(Process, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"extra"},
        {"--listen"},
        {"--listen", "8080"},
        {"--listen", "127.0.0.1:"},
        {"--listen", "127.0.0.1:65536"},
        {"--listen", "127.0.0.1:http"},
        {"--listen", ":8080"},
        {"--listen", "::1:8080"},
        {"--store"},
        {"--store", "a.sqlite3", "--temporary"},
        {"--temporary", "--temporary"},
        {"--secure-cookie=yes"},
        {"--public-origin", "ftp://tovik.example"},
        {"--public-origin", "https://tovik.example/path"},
        {"--public-origin", "https://"},
        {"--trusted-proxy", "proxy.example"},
        {"--max-connections", "0"},
        {"--max-connections", "many"},
        {"--test-timing", "request"},
        {"--test-timing", "forever=5"},
        {"--store", "postgresql://tovik:s3cret@db.example/tovik"},
        {"--store", "postgresql://db.example/tovik?password=s3cret"},
        {"--store", "postgresql://db.example/tovik", "--temporary"},
        {"--store", "host=127.0.0.1 user=tovik password=s3cret dbname=tovik"},
        {"--store", "host=127.0.0.1 user=tovik s3cret dbname=tovik"},
        {"copy-store"},
        {"copy-store", "a.sqlite3", "postgresql://db.example/tovik", "extra"},
        {"copy-store", "no-such.sqlite3", "postgresql://db.example/tovik"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        Process process(args);
        EXPECT_EQ(process.wait(), 2);
        EXPECT_EQ(process.rest_of_stdout(), "");
        std::string error = process.stderr_text();
        EXPECT_TRUE(error.starts_with("tovik-server: ")) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
        EXPECT_FALSE(error.contains("s3cret")) << error;
    }
    // A password in the environment is refused as on the command line.
    Process process({"--listen", "127.0.0.1:0"},
                    {"TOVIK_STORE=postgresql://tovik:s3cret@db.example/tovik"});
    EXPECT_EQ(process.wait(), 2);
    std::string error = process.stderr_text();
    EXPECT_TRUE(error.starts_with("tovik-server: TOVIK_STORE: ")) << error;
    EXPECT_FALSE(error.contains("s3cret")) << error;
    // In libpq's keyword form too, and no file is made of it.
    const std::string keywords = "host=127.0.0.1 user=tovik password=s3cret dbname=tovik";
    Process env_keywords({"--listen", "127.0.0.1:0"}, {"TOVIK_STORE=" + keywords});
    EXPECT_EQ(env_keywords.wait(), 2);
    error = env_keywords.stderr_text();
    EXPECT_TRUE(error.starts_with("tovik-server: TOVIK_STORE: ")) << error;
    EXPECT_FALSE(error.contains("s3cret")) << error;
    EXPECT_FALSE(fs::exists(keywords));
}

// A PostgreSQL store is named by its parts on every line, never as given
// (nothing listens on port 1).
TEST(Process, AStoreAddressIsLoggedByItsParts) {
    Folder folder;
    const fs::path file = folder.path() / "workspace.sqlite3";
    std::ofstream(file) << "";
    for (const std::string address :
         {"host=127.0.0.1 port=1 dbname=tovik user=tovik connect_timeout=5 application_name=marker",
          "postgresql://tovik@127.0.0.1:1/tovik?connect_timeout=5&application_name=marker"}) {
        SCOPED_TRACE(address);
        Process serving({"--listen", "127.0.0.1:0", "--store", address});
        EXPECT_EQ(serving.wait(), 1);
        std::string error = serving.stderr_text();
        EXPECT_TRUE(
            error.contains("cannot open the store PostgreSQL host 127.0.0.1, port 1, database "
                           "tovik, user tovik: "))
            << error;
        EXPECT_FALSE(error.contains("marker")) << error;
        Process copying({"copy-store", file.string(), address});
        EXPECT_EQ(copying.wait(), 1);
        error = copying.stderr_text();
        EXPECT_FALSE(error.empty());
        EXPECT_FALSE(error.contains("marker")) << error;
    }
}

// TOVIK_STORE names the store when --store does not; the start-up line says
// which one is used.
TEST(Process, TheStoreComesFromTovikStoreUnlessGiven) {
    Folder folder;
    const fs::path from_env = folder.path() / "env.sqlite3";
    const fs::path given = folder.path() / "given.sqlite3";
    {
        Server server({}, {"TOVIK_STORE=" + from_env.string()});
        ASSERT_EQ(server.stop(), 0);
        EXPECT_TRUE(server.process().stderr_text().contains("; store " + from_env.string() + ";"));
    }
    EXPECT_TRUE(fs::is_regular_file(from_env));
    {
        Server server({"--store", given.string()}, {"TOVIK_STORE=" + from_env.string() + ".not"});
        ASSERT_EQ(server.stop(), 0);
        EXPECT_TRUE(server.process().stderr_text().contains("; store " + given.string() + ";"));
    }
    EXPECT_TRUE(fs::is_regular_file(given));
    EXPECT_FALSE(fs::exists(from_env.string() + ".not"));
}

// The store the server makes is its owner's alone whatever the umask: the
// default folder (made or found readable to all) and the file in it, or a
// --store file it creates; a --store file that exists keeps its mode.
TEST(Process, TheStoreItMakesIsTheOwnersAlone) {
    const mode_t umask_before = umask(022);
    Folder folder;
    auto mode = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    const fs::path data = folder.path() / "data";
    const fs::path own = data / "tovik-server";
    const fs::path found = folder.path() / "found";
    fs::create_directories(found / "tovik-server");
    fs::permissions(found / "tovik-server", fs::perms(0755));
    std::ofstream(found / "tovik-server" / "workspace.sqlite3") << "";
    fs::permissions(found / "tovik-server" / "workspace.sqlite3", fs::perms(0644));
    const fs::path given = folder.path() / "given.sqlite3";
    const fs::path existing = folder.path() / "existing.sqlite3";
    std::ofstream(existing) << "";
    fs::permissions(existing, fs::perms(0644));

    for (const auto& home : {data, found}) {
        SCOPED_TRACE(home);
        Server server({}, {"XDG_DATA_HOME=" + home.string()});
        ASSERT_EQ(server.stop(), 0);
        EXPECT_EQ(mode(home / "tovik-server"), 0700u);
        EXPECT_EQ(mode(home / "tovik-server" / "workspace.sqlite3"), 0600u);
    }
    EXPECT_EQ(mode(data), 0700u);  // made by the server, as the XDG rules ask
    for (const auto& file : {given, existing}) {
        Server server({"--store", file.string()});
        ASSERT_EQ(server.stop(), 0);
    }
    EXPECT_EQ(mode(given), 0600u);
    EXPECT_EQ(mode(existing), 0644u);
    umask(umask_before);
}

// A copy that cannot be made ends with 1 (nothing listens on port 1).
TEST(Process, CopyStoreFailureExitsWithOne) {
    Folder folder;
    const fs::path file = folder.path() / "workspace.sqlite3";
    std::ofstream(file) << "";
    Process process({"copy-store", file.string(), "postgresql://127.0.0.1:1/tovik"});
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ(process.rest_of_stdout(), "");
    EXPECT_FALSE(process.stderr_text().empty());
}

TEST(Process, HelpAndVersion) {
    Process version({"--version"});
    EXPECT_EQ(version.wait(), 0);
    EXPECT_EQ(version.rest_of_stdout(), std::string("tovik-server ") + tovik::version + "\n");
    Process help({"--help"});
    EXPECT_EQ(help.wait(), 0);
    const std::string text = help.rest_of_stdout();
    EXPECT_TRUE(text.starts_with("Usage: tovik-server [--listen HOST:PORT]"));
    for (const char* part : {"tovik-server copy-store FILE ADDRESS", "$TOVIK_STORE", "PGPASSFILE"})
        EXPECT_TRUE(text.contains(part)) << part;
}

TEST(Process, StartUpFailuresExitWithOne) {
    Server running;
    Folder tmp, other;
    const fs::path garbage = other.path() / "garbage.sqlite3";
    {
        std::ofstream file(garbage);
        file << std::string(4096, 'x');
    }
    struct Case {
        std::string name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"address in use",
         {"--listen", "127.0.0.1:" + std::to_string(running.port()), "--temporary"}},
        {"missing folder",
         {"--listen", "127.0.0.1:0", "--store", (tmp.path() / "no" / "db.sqlite3").string()}},
        {"not a database", {"--listen", "127.0.0.1:0", "--store", garbage.string()}},
        // Nothing listens on port 1.
        {"no database server",
         {"--listen", "127.0.0.1:0", "--store",
          "postgresql://127.0.0.1:1/tovik?connect_timeout=5"}},
        {"unknown host", {"--listen", "no-such-host.invalid:0", "--temporary"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Process process(c.args, {"TMPDIR=" + tmp.path().string()});
        EXPECT_EQ(process.wait(), 1);
        EXPECT_EQ(process.rest_of_stdout(), "");
        std::string error = process.stderr_text();
        EXPECT_TRUE(error.starts_with("tovik-server: ")) << error;
        EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    }
    // Failed starts leave no temporary store behind.
    EXPECT_EQ(entries(tmp.path()), 0u);
    // The server that holds the port is unharmed.
    EXPECT_EQ(api(running.port(), R"({"kind":"current"})").result_int(), 200);
}

TEST(Process, DefaultStoreLivesInTheDataFolder) {
    Folder home;
    const fs::path data = home.path() / "deep" / "share";
    const std::string token = [&] {
        Server server({}, {"XDG_DATA_HOME=" + data.string()});
        return sign_up(server.port(), "grace");
    }();
    EXPECT_TRUE(fs::is_regular_file(data / "tovik-server" / "workspace.sqlite3"));
    // Without XDG_DATA_HOME it falls back to ~/.local/share; the account is kept
    // across restarts of the same store.
    Server again({}, {"XDG_DATA_HOME=" + data.string()});
    Response view = api(again.port(), R"({"kind":"current"})", token);
    EXPECT_EQ(view.result_int(), 200);
    EXPECT_NE(view.body().find("\"username\":\"grace\""), std::string::npos);

    Server fallback({}, {"XDG_DATA_HOME=", "HOME=" + home.path().string()});
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".local" / "share" / "tovik-server" /
                                    "workspace.sqlite3"));
}

TEST(Process, SurvivesBadClients) {
    Server server;
    {
        Client client(server.port());
        client.write_raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17 * 1024, 'a') +
                         "\r\n\r\n");
        EXPECT_TRUE(client.read_until_closed().starts_with("HTTP/1.1 431")) << "header limit";
    }
    {
        Client client(server.port());
        client.write_raw("HELLO THERE\r\n\r\n");
        EXPECT_TRUE(client.read_until_closed().starts_with("HTTP/1.1 400"));
    }
    {
        Client client(server.port());
        client.write_raw("POST /api/workspace HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
        // Half a request, then the client goes away.
    }
    // A body is read only in the one transfer coding that needs no guessing.
    const std::string chunked_current = "12\r\n{\"kind\":\"current\"}\r\n0\r\n\r\n";
    const std::pair<std::string, std::string> codings[] = {
        {"Transfer-Encoding: gzip, chunked\r\n", "501"},
        {"Transfer-Encoding: chunked, chunked\r\n", "501"},
        {"Transfer-Encoding: identity\r\n", "501"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501"},
        {"Transfer-Encoding: chunked\r\n", "200"},
        {"Transfer-Encoding: Chunked \r\n", "200"},
    };
    for (const auto& [header, status] : codings) {
        SCOPED_TRACE(header);
        Client client(server.port());
        client.write_raw(
            "POST /api/workspace HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
            "application/json\r\nX-Tovik: workspace\r\nConnection: close\r\n" +
            header + "\r\n" + chunked_current);
        std::string answer = client.read_until_closed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + status)) << answer;
        if (status == "200") {
            EXPECT_TRUE(answer.ends_with("null")) << answer;
        }
    }
    {
        // A refused coding ends the connection, whatever follows it.
        Client client(server.port());
        client.write_raw(
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = client.read_until_closed();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 501")) << answer;
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
    }
    {
        // Two requests in one write are answered in order on one connection.
        Client client(server.port());
        client.write_raw(
            "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /api/workspace HTTP/1.1\r\nHost: "
            "x\r\n\r\n");
        EXPECT_EQ(client.receive().result_int(), 200);
        EXPECT_EQ(client.receive().result_int(), 405);
    }
    EXPECT_EQ(api(server.port(), R"({"kind":"current"})").result_int(), 200);
}
