// A write storm against tovik-server, killed with SIGKILL at random moments and
// restarted on the same store: what was acknowledged is there, the file is sound,
// and no action is half there.
#include "harness.hpp"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace harness;
namespace fs = std::filesystem;

namespace {

// Runs `sql` on the store and gives every row's columns joined by '|'.
std::vector<std::string> rows(const fs::path& store, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << store;
        sqlite3_close(db);
        return out;
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            if (i) row += '|';
            auto text = sqlite3_column_text(statement, i);
            row += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

}  // namespace

TEST(Crash, AcknowledgedWritesSurviveKills) {
    std::string name = (fs::temp_directory_path() / "tovik-crash-XXXXXX").string();
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    const fs::path folder = name, store = folder / "workspace.sqlite3";
    std::random_device seed_source;
    const unsigned seed = seed_source();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    constexpr int writers = 4, kills = 4;
    std::vector<std::string> tokens;
    Storm storm;

    for (int round = 0; round <= kills; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Server server({"--store", store.string()});
        if (tokens.empty())
            for (int i = 0; i < writers; ++i)
                tokens.push_back(sign_up(server.port(), "writer" + std::to_string(i)));
        if (round == kills) break;  // the last start only proves the store opens

        for (int w = 0; w < writers; ++w) storm.start(server.port(), tokens[w]);
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 600)(random)));
        server.stop(SIGKILL);
        storm.stop();
    }
    const auto acknowledged = storm.acknowledged();
    ASSERT_GT(acknowledged.size(), 20u) << "the storm wrote too little to show anything";

    EXPECT_EQ(rows(store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(rows(store, "PRAGMA foreign_key_check"), std::vector<std::string>{});
    std::set<std::string> stored;
    for (auto& row : rows(store, "SELECT name FROM workspaces WHERE name LIKE 'c%'"))
        stored.insert(row);
    for (const auto& workspace : acknowledged) EXPECT_TRUE(stored.contains(workspace)) << workspace;
    // Every workspace is whole: one owner membership and its creation entry.
    EXPECT_EQ(rows(store, broken_workspaces), std::vector<std::string>{});
    fs::remove_all(folder);
}
