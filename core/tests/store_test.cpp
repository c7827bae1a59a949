/*
 * Checks the store from its files up: the migrations and their ledger, the schema's constraints,
 * statement parameters, the connection pool and transactions. Most tests let a Core open a store
 * and close it again, then look at or tamper with it through a Raw connection, so what they see is
 * what was really written. Tests on the Store and Pooled fixtures use a SQLite file in a folder of
 * their own, while Ledger and Schema run the same cases once for each kind of store. A refusal is
 * judged twice: by the closed error a caller gets and by the cause meant for the operator.
 */
#include "store/migrations.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"
#include "support.hpp"
#include "tovik/address.hpp"
#include "workspace.hpp"

#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>
#include <thread>

namespace tovik {
namespace {

using namespace tovik::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts a carriage return before each newline, so "a\nb\n" becomes "a\r\nb\r\n". One already there
// would be doubled, but the scripts hold none, as ScriptsAreByteExact checks. The result runs as
// the same SQL yet has another checksum, which is what the refusal cases need.
std::string crlf(std::string_view script) {
    std::string out;
    for (char c : script) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The ledger table written out by hand, for a store that is put together without the program. The
// default on installed_on fills the one column that ledger_row() leaves out.
const std::string ledger_ddl =
    "CREATE TABLE migrations (version BIGINT PRIMARY KEY, description TEXT NOT NULL, "
    "installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP, success BOOLEAN NOT NULL, "
    "checksum BLOB NOT NULL, execution_time BIGINT NOT NULL)";

// Gives the SQL text of one ledger row, with the checksum as a blob literal and an execution time
// of 0. The description is pasted between quotes as it is, so it must hold no apostrophe.
std::string ledger_row(std::int64_t version, std::string_view description,
                       std::span<const unsigned char> sum, int success = 1) {
    return "INSERT INTO migrations(version,description,success,checksum,execution_time) VALUES (" +
           std::to_string(version) + ",'" + std::string(description) + "'," +
           std::to_string(success) + ",x'" + hex(sum) + "',0)";
}

// The scripts are part of the file format: any byte changed makes old stores
// unopenable, so their sizes and digests are pinned here.
TEST(Migrations, ScriptsAreByteExact) {
    // The count is asserted first because the loop below indexes both lists up to 3. A new
    // migration needs its own row in the table and a higher count here; the rows of the earlier
    // ones must stay as they are.
    auto all = store::sqlite_migrations();
    ASSERT_EQ(all.size(), 3u);
    struct Case {
        std::int64_t version;
        std::string_view description;
        std::size_t bytes, lines;
        std::string_view sha384;
    } cases[] = {
        {1, "identity", 1132, 32,
         "218da2e27857ada07de16b934a66f1b3b38144863e952a1601777ef1114cd3448ab354a464db7c7198c8eb47"
         "3bd2897f"},
        {2, "preferred workspace", 163, 2,
         "9fd967d1dff05b161cb8e951421320ec5690ce3d0139e4cac2559f7db9110ae3107833884fae6b8b72aaf1ae"
         "6ad5816e"},
        {3, "view indexes", 233, 4,
         "235c76e971da264e6826bac44a070269648e5e059a9aef0ff8e915c7d4fb4e08997b36520e5d57818ea1a1e2"
         "55e7e295"},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& m = all[i];
        const auto& c = cases[i];
        SCOPED_TRACE(c.description);
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(m.description, c.description);
        EXPECT_EQ(m.script.size(), c.bytes);
        // Counting newlines equals counting lines only because the script also has to end in one,
        // which the next check asks for.
        EXPECT_EQ(std::count(m.script.begin(), m.script.end(), '\n'), c.lines);
        EXPECT_EQ(m.script.back(), '\n');
        // A checkout that rewrites line ends would change the bytes and so the checksum. This
        // check and the next name that cause directly, where the digest alone would only say that
        // something differs.
        EXPECT_EQ(m.script.find('\r'), std::string_view::npos);
        EXPECT_EQ(m.script.find(" \n"), std::string_view::npos);
        // The digest is computed afresh from the script and held against the pinned text; then the
        // checksum the migration carries is held against the same computation. Together they catch
        // a changed script as well as a carried value that no longer belongs to it.
        EXPECT_EQ(hex(store::checksum(m.script)), c.sha384);
        EXPECT_EQ(m.checksum, store::checksum(m.script));
    }
}

class Store : public ::testing::Test {
  protected:
    // Must stay declared before `file`, whose initializer uses it: members are initialized in the
    // order of their declaration. Only the path is made here, so the store does not exist until a
    // test opens it.
    Folder folder;
    std::filesystem::path file = folder / "workspace.sqlite3";
};

// Makes the function a pool calls when it needs a connection. The path is captured by value as a
// string, so the function may outlive the argument, and the time point it is called with is
// ignored. The return type is spelled out because the two returns have different types.
store::Opener opener(const std::filesystem::path& file,
                     std::chrono::milliseconds busy = std::chrono::seconds(5)) {
    return [path = file.string(), busy](store::Clock::time_point)
               -> std::expected<std::unique_ptr<store::Connection>, Failure> {
        auto opened = store::open_sqlite(path, busy);
        if (!opened) return std::unexpected(std::move(opened.error()));
        return std::move(*opened);
    };
}

TEST_F(Store, FirstOpenCreatesSchemaAndLedger) {
    { auto core = open(file); }
    Raw raw(file);
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"accounts"},
                                                     {"activity"},
                                                     {"memberships"},
                                                     {"migrations"},
                                                     {"sessions"},
                                                     {"workspaces"}}));
    // The filter drops the indexes SQLite makes by itself for primary keys and unique columns,
    // whose names begin with sqlite_. What is left are the indexes that the scripts create by
    // name.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE "
                       "'sqlite_%' ORDER BY name"),
              (std::vector<std::vector<std::string>>{{"membership_roles"},
                                                     {"one_preferred_workspace"},
                                                     {"recent_activity"},
                                                     {"session_expiry"},
                                                     {"workspace_rows"}}));
    auto ledger = raw.rows(
        "SELECT version,description,success,hex(checksum),execution_time>=0,installed_on "
        "FROM migrations ORDER BY version");
    ASSERT_EQ(ledger.size(), 3u);
    auto all = store::sqlite_migrations();
    for (std::size_t i = 0; i < 3; ++i) {
        // SQLite's hex() answers in capitals, so the digest computed here is put in capitals
        // before the two are compared.
        std::string sum = hex(store::checksum(all[i].script));
        std::transform(sum.begin(), sum.end(), sum.begin(), ::toupper);
        EXPECT_EQ(ledger[i][0], std::to_string(all[i].version));
        EXPECT_EQ(ledger[i][1], all[i].description);
        EXPECT_EQ(ledger[i][2], "1");
        EXPECT_EQ(ledger[i][3], sum);
        EXPECT_EQ(ledger[i][4], "1");
        // regex_match wants the whole text to fit, so a fraction of a second or a time zone after
        // the seconds would fail too.
        EXPECT_TRUE(std::regex_match(ledger[i][5], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << ledger[i][5];
    }
    // WAL mode is recorded in the file itself and would show up on this new connection, so the
    // answer also tells that the core did not switch the store to it.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "delete");
}

TEST_F(Store, ReopeningAppliesNothing) {
    { auto core = open(file); }
    // Whole rows are compared rather than their number, so a changed description, checksum, time
    // of installation or duration would be noticed as well.
    const std::string query = "SELECT * FROM migrations ORDER BY version";
    auto before = Raw(file).rows(query);
    { auto core = open(file); }
    EXPECT_EQ(Raw(file).rows(query), before);
}

TEST_F(Store, VersionOneFileReceivesVersionTwoOnly) {
    // Builds the store by hand as version 1 leaves it: its script, the ledger and the one ledger
    // row. The membership is inserted with three values and no column list, which fits only while
    // the table has no `preferred` column; version 2 adds that.
    const auto v1 = store::sqlite_migrations()[0];
    {
        Raw raw(file);
        ASSERT_TRUE(raw.exec(std::string(v1.script)));
        ASSERT_TRUE(raw.exec(ledger_ddl));
        ASSERT_TRUE(raw.exec(ledger_row(1, "identity", store::checksum(v1.script))));
        ASSERT_TRUE(
            raw.exec("INSERT INTO accounts VALUES ('a','ann','Ann','h');"
                     "INSERT INTO workspaces(id,name) VALUES ('w','W');"
                     "INSERT INTO memberships VALUES ('a','w','owner')"));
    }
    { auto core = open(file); }
    Raw raw(file);
    // The hand-written row is still there with its execution time of 0. Version 1 cannot have been
    // run again, since its script would have failed on the accounts table that already exists.
    EXPECT_EQ(raw.rows("SELECT version,execution_time FROM migrations WHERE version=1"),
              (std::vector<std::vector<std::string>>{{"1", "0"}}));
    EXPECT_EQ(raw.rows("SELECT version,description FROM migrations WHERE version=2"),
              (std::vector<std::vector<std::string>>{{"2", "preferred workspace"}}));
    // The membership was written before the column existed, so the 0 it reads now comes from the
    // migration.
    EXPECT_EQ(raw.text("SELECT preferred FROM memberships"), "0");
}

// A store the program cannot vouch for is refused and left byte for byte alone.
TEST_F(Store, RefusedLedgersLeaveFileUnchanged) {
    // Each case starts from a new store, changes one thing in the ledger and tries to open it. The
    // CRLF case stands for a program built from scripts with other line ends: the SQL means the
    // same, but the checksum is over bytes, so the store is refused.
    const auto v1 = store::sqlite_migrations()[0];
    struct Case {
        const char* what;
        std::string tamper;
        const char* cause;
    } cases[] = {
        {"unknown version 4", ledger_row(4, "future", store::checksum("x")),
         "the store has migration 4, which this program does not know"},
        {"checksum of the script with CRLF line ends",
         "UPDATE migrations SET checksum=x'" + hex(store::checksum(crlf(v1.script))) +
             "' WHERE version=1",
         "migration 1 (identity) in the store has a checksum that differs from this program's"},
        {"failed migration", "UPDATE migrations SET success=0 WHERE version=2",
         "migration 2 is recorded as failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        { auto core = open(file); }
        ASSERT_TRUE(Raw(file).exec(c.tamper));
        // Read after the tampering connection has closed, as that Raw lives only to the end of its
        // statement. The bytes therefore include the tampering, and any difference later comes
        // from the refused open.
        const auto before = contents(file);
        auto core = run(Core::local(file));
        ASSERT_FALSE(core);
        EXPECT_EQ(core.error(), Error::internal);
        EXPECT_THAT(core.error().cause, HasSubstr(c.cause));
        EXPECT_EQ(contents(file), before);
    }
}

TEST_F(Store, FailedScriptKeepsEarlierMigrations) {
    {
        // A table in the way of version 1's first statement.
        Raw raw(file);
        ASSERT_TRUE(raw.exec("CREATE TABLE accounts (x)"));
    }
    auto core = run(Core::local(file));
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), Error::internal);
    EXPECT_THAT(core.error().cause,
                HasSubstr("migration 1 (identity) failed: table accounts already exists"));
    Raw raw(file);
    // The ledger table is made before the first script runs and stays when that script fails, but
    // it gets no row for it. As the script stops at its first statement, no workspaces table
    // exists either.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM migrations"), 0);
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE name='workspaces'"), 0);
}

// Two processes starting at once on a new store: the one that comes second to
// a migration finds it applied, and both open.
TEST_F(Store, TwoOpensOfOneNewStoreBothSucceed) {
    // Whether the two openings really overlap is a matter of timing, so one round proves little;
    // twenty rounds, each on a new folder, give the race many chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Folder here;
        const auto path = here / "workspace.sqlite3";
        // Gives an empty string for success and the cause otherwise, so that a refusal on the
        // other thread is reported by the test's own thread with its reason. It holds `path` by
        // reference, so the other opening must be finished before the round ends.
        auto opening = [&] {
            auto core = run(Core::local(path));
            return core ? std::string() : "refused: " + core.error().cause;
        };
        // launch::async forces a second thread. Under the default policy the call could be put off
        // until get(), after the first opening had ended, and nothing would run at once.
        auto other = std::async(std::launch::async, opening);
        EXPECT_EQ(opening(), "");
        EXPECT_EQ(other.get(), "");
        EXPECT_EQ(Raw(path).integer("SELECT count(*) FROM migrations"), 3);
    }
}

TEST_F(Store, PathCharactersAreNeverAddressSyntax) {
    // Each name holds something an address would treat as syntax. If "%41.db" were decoded the
    // folder would hold "A.db", and if "a?b#c%d e.sqlite3" were cut at the question mark it would
    // hold "a".
    for (std::string name : {"a?b#c%d e.sqlite3", "50% off #1?mode=ro", "%41.db", "file:x.db",
                             "caf\xc3\xa9 \xe2\x9c\x93.db", ".hidden", "-"}) {
        if (!portable_name(name)) continue;
        SCOPED_TRACE(name);
        Folder here;
        { auto core = open(here / name); }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(here.path()))
            names.push_back(utf8_text(e.path().filename()));
        // ElementsAre with one name also fails when there is a second entry, so it shows that no
        // journal or other file was left beside the store once the core was closed.
        EXPECT_THAT(names, ElementsAre(name));
    }
}

// Names SQLite reads specially, given relative to the working folder as a
// command line would, still open the file of exactly that name.
TEST_F(Store, SpecialNamesAreFiles) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows file names cannot hold a colon";
#endif
    // The working folder belongs to the whole process, so it is noted here and put back in each
    // round before the file is looked up by its full path.
    const auto before = std::filesystem::current_path();
    for (std::string name : {":memory:", ":memory:x", "file:x.db", "file::memory:"}) {
        SCOPED_TRACE(name);
        Folder here;
        std::filesystem::current_path(here.path());
        {
            auto core = open(name);
            std::string slot;
            // The account gives the store content that must be found again by full path. Had
            // SQLite taken ":memory:" as its in-memory database, no file would be there; had it
            // read "file:x.db" as a URI, the file would be called "x.db".
            ASSERT_TRUE(run(core.execute(slot, action::Register{"ann", secret("ann"), "A", "H"})));
        }
        std::filesystem::current_path(before);
        ASSERT_TRUE(std::filesystem::is_regular_file(here / name));
        EXPECT_EQ(Raw(here / name).integer("SELECT count(*) FROM accounts"), 1);
    }
}

// Each refusal says why, in words for the operator; the caller still sees
// only the closed error.
TEST_F(Store, OpeningFailuresSayWhy) {
    {
        // Both files are written and closed before any case runs, as the streams end with this
        // block. The first is full of bytes that are no SQLite header, the second is an ordinary
        // empty file used where a folder is expected.
        std::ofstream junk(folder / "junk.db", std::ios::binary);
        junk << std::string(4096, 'x');
        std::ofstream plain(folder / "plain", std::ios::binary);
    }
    const std::string base = utf8_text(folder.path());
    struct Case {
        const char* what;
        std::filesystem::path path;
        std::string cause;
    } cases[] = {
        {"missing folder", folder / "absent/workspace.sqlite3",
         "the folder " + utf8_text(folder / "absent") + " does not exist"},
        {"a file where the folder should be", folder / "plain/workspace.sqlite3",
         utf8_text(folder / "plain") + " is not a folder"},
        {"not a database", folder / "junk.db", "not a database"},
        {"a folder where the file should be", folder.path(), "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto core = run(Core::local(c.path));
        ASSERT_FALSE(core);
        EXPECT_EQ(core.error(), Error::internal);
        EXPECT_THAT(core.error().cause, HasSubstr(c.cause));
    }
    // The refusal must not create the missing folder on its way.
    EXPECT_FALSE(std::filesystem::exists(folder / "absent"));

    // The bytes ff and fe never occur in UTF-8. This refusal is Error::invalid, unlike the others
    // in this test, and it comes before any file is made.
    if (!windows) {  // Windows paths cannot hold these bytes; see windows_path_test
        auto bad = run(Core::local(folder.path() / "\xff\xfe.db"));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), Error::invalid);
        EXPECT_EQ(bad.error().cause, "the path is not Unicode text");
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "\xff\xfe.db"));
    }

    // Among these are an address with no path, an escape cut short (%2), one with a digit that is
    // not hexadecimal (%G1), a mode other than rwc and an escape that decodes to a zero byte. Only
    // the presence of a cause is asked for, not its words.
    for (std::string address : {"postgres://localhost/db", "sqlite:", "sqlite:a%2", "sqlite:a%G1",
                                "sqlite:a?mode=ro", "sqlite:%00x"}) {
        SCOPED_TRACE(address);
        auto r = run(Core::open(address));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error::internal);
        EXPECT_FALSE(r.error().cause.empty());
    }
}

// A file this user may not write is refused at once, not opened read-only to
// fail at every write.
TEST_F(Store, ReadOnlyFileIsPermissionDenied) {
    if (windows) GTEST_SKIP() << "no POSIX permission bits";
    { auto core = open(file); }
    // `replace` sets exactly this permission and removes the others, where `add` would leave the
    // owner able to write.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read,
                                 std::filesystem::perm_options::replace);
    // Root may write whatever the permission bits say, so a real write is tried rather than the
    // user id asked. If it succeeds, the refusal cannot be brought about here and the test is
    // skipped.
    if (Raw(file).exec("CREATE TABLE probe (x)")) GTEST_SKIP() << "the file stays writable (root)";
    auto core = run(Core::local(file));
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), Error::internal);
    EXPECT_THAT(core.error().cause, HasSubstr("permission denied"));
}

// A store locked by another process costs one busy timeout, then the open
// gives up with that cause: the lock here is held for one and a half, so an
// open that waited twice would have got in.
TEST_F(Store, LockedStoreCostsOneBusyTimeout) {
    using namespace std::chrono_literals;
    { auto core = open(file); }
    Core::Options options;
    options.busy = 1s;
    Raw other(file);
    // With a rollback journal an exclusive lock keeps readers out as well, so the open is held up
    // even if all it wants is to read the ledger.
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
    // The open runs on runtime() and is awaited through a future, which leaves this thread free to
    // hold the lock and release it. With a timeout of 1 s, one wait ends before the release at 1.5
    // s; a second would last until about 2 s and find the file free.
    auto opening =
        boost::asio::co_spawn(runtime(), Core::local(file, options), boost::asio::use_future);
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(other.exec("ROLLBACK"));
    auto core = opening.get();
    ASSERT_FALSE(core);
    EXPECT_EQ(core.error(), Error::internal);
    EXPECT_THAT(core.error().cause, HasSubstr("locked by another process"));
    EXPECT_THAT(core.error().cause, HasSubstr("busy timeout of 1 s"));
    // Unlocked, the same store opens.
    EXPECT_TRUE(run(Core::local(file, options)));
}

// The address is split at its plain question mark before the path is decoded: in
// "x%20%3F%23?mode=rwc" the file is "x ?#" and only "mode=rwc" is read as an option. Decoding
// first would cut the name at its own question mark.
TEST_F(Store, OpenDecodesTheAddress) {
    // Windows forbids the question mark in a name, so it gets a percent sign instead.
    auto r = run(Core::open("sqlite:" + utf8_text(folder.path() / "x") +
                            (windows ? "%20%25%23" : "%20%3F%23") + "?mode=rwc"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::filesystem::exists(folder / (windows ? "x %#" : "x ?#")));
}

// The ledger's rules, on either kind of store: what a first opening writes,
// and the stores that are refused and left as they were.
class Ledger : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override { TOVIK_NEED_POSTGRES(store.available()); }
    std::span<const store::Migration> migrations() const {
        return GetParam() == Kind::sqlite ? store::sqlite_migrations()
                                          : store::postgres_migrations();
    }
    // Every table and index by name, and every ledger row.
    std::vector<std::vector<std::string>> snapshot(const Scratch& of) {
        // A server's files cannot be compared byte for byte, so this is the measure of "unchanged"
        // that serves both kinds. It covers names and ledger rows, not the rows of other tables or
        // the definitions of columns.
        Raw raw(of);
        auto all = raw.rows(
            GetParam() == Kind::sqlite
                ? "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"
                : "SELECT relname::text FROM pg_class c JOIN pg_namespace n ON n.oid=relnamespace "
                  "WHERE nspname='public' ORDER BY 1");
        for (auto& row : raw.rows("SELECT * FROM migrations ORDER BY version")) all.push_back(row);
        return all;
    }
    Scratch store{GetParam()};
};
INSTANTIATE_TEST_SUITE_P(Stores, Ledger, ::testing::ValuesIn(kinds()), kind_name);

TEST_P(Ledger, FirstOpenWritesEveryMigration) {
    { auto core = open(store); }
    Raw raw(store);
    for (const char* table : {"accounts", "workspaces", "memberships", "sessions", "activity"})
        EXPECT_EQ(raw.integer(std::string("SELECT count(*) FROM ") + table), 0) << table;
    // The flag is tested in the WHERE clause because the two kinds write a true value differently;
    // the condition itself reads the same in both.
    auto ledger = raw.rows(
        "SELECT version,description,execution_time>=0,installed_on FROM migrations "
        "WHERE success ORDER BY version");
    ASSERT_EQ(ledger.size(), 3u);
    std::vector<std::vector<unsigned char>> stored;
    // The checksums are read as bytes, since the two databases have different functions for
    // writing them in hex. Each is copied within the callback, because a row's memory need not
    // outlast it.
    ASSERT_TRUE(raw.connection().each("SELECT checksum FROM migrations ORDER BY version",
                                      [&](const store::Row& row) {
                                          auto blob = row.blob(0);
                                          stored.emplace_back(blob.begin(), blob.end());
                                      }));
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& m = migrations()[i];
        EXPECT_EQ(ledger[i][0], std::to_string(m.version));
        EXPECT_EQ(ledger[i][1], m.description);
        // A comparison comes back as the number 1 from SQLite and as the boolean t from
        // PostgreSQL.
        EXPECT_THAT(ledger[i][2], ::testing::AnyOf("1", "t"));
        EXPECT_TRUE(std::regex_match(ledger[i][3], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
            << ledger[i][3];
        EXPECT_TRUE(
            std::equal(stored[i].begin(), stored[i].end(), m.checksum.begin(), m.checksum.end()));
        EXPECT_EQ(m.checksum, store::checksum(m.script));
    }
    const auto before = snapshot(store);
    { auto core = open(store); }
    EXPECT_EQ(snapshot(store), before);  // reopening applies nothing
}

TEST_P(Ledger, RefusedStoresAreLeftAsTheyWere) {
    struct Case {
        const char* what;
        // The change is a function on a connection rather than SQL text, so numbered parameters
        // carry the checksum as bytes and one case serves both kinds. std::function is needed
        // because the CRLF case captures the fixture to reach its migrations.
        std::function<bool(store::Connection&)> tamper;
        const char* cause;
    } cases[] = {
        {"unknown version 4",
         [](store::Connection& c) {
             return c
                 .run(
                     "INSERT INTO migrations(version,description,success,checksum,"
                     "execution_time) VALUES ($1,$2,TRUE,$3,0)",
                     std::int64_t{4}, "future", store::Bytes(store::checksum("x")))
                 .has_value();
         },
         "the store has migration 4, which this program does not know"},
        {"checksum of the script with CRLF line ends",
         [this](store::Connection& c) {
             const auto sum = store::checksum(crlf(migrations()[0].script));
             return c.run("UPDATE migrations SET checksum=$1 WHERE version=1", store::Bytes(sum))
                 .has_value();
         },
         "migration 1 (identity) in the store has a checksum that differs from this program's"},
        {"failed migration",
         [](store::Connection& c) {
             return c.run("UPDATE migrations SET success=FALSE WHERE version=2").has_value();
         },
         "migration 2 is recorded as failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A store as a first opening left it, then the case's change.
        Scratch fresh(GetParam());
        { auto core = open(fresh); }
        // The Raw connection ends with this statement, so the tampering is finished and nothing of
        // it holds the store when the snapshot is taken and the open is tried.
        ASSERT_TRUE(c.tamper(Raw(fresh).connection()));
        const auto before = snapshot(fresh);
        auto core = try_open(fresh);
        ASSERT_FALSE(core);
        EXPECT_EQ(core.error(), Error::internal);
        EXPECT_THAT(core.error().cause, HasSubstr(c.cause));
        EXPECT_EQ(snapshot(fresh), before);
    }
}

// A store that the program before the view's indexes left behind (migrations
// 1 and 2, with rows in every table) takes migration 3 alone, keeps every row,
// and its views read them through the new indexes.
TEST_P(Ledger, VersionTwoStoreTakesTheViewIndexesAndKeepsItsRows) {
    const std::vector<std::string> tables = {"accounts", "workspaces", "memberships", "sessions",
                                             "activity"};
    // Sorting by the first two columns gives a fixed order for these rows: the two memberships
    // share account 'a' and are told apart by the workspace in the second column. Without an
    // order, equal contents could compare as different.
    auto rows = [&](Raw& raw) {
        std::vector<std::vector<std::string>> all;
        for (const auto& table : tables)
            for (auto& row : raw.rows("SELECT * FROM " + table + " ORDER BY 1,2"))
                all.push_back(row);
        return all;
    };
    std::vector<std::vector<std::string>> before;
    {
        Raw raw(store);
        auto& c = raw.connection();
        ASSERT_TRUE(c.script(c.dialect().create_ledger()));
        // Does by hand what an opening does for the first two migrations: it runs each script,
        // then records it with the checksum the program expects. With a wrong checksum the later
        // open would be refused instead of going on to migration 3.
        for (const auto& m : migrations().first(2)) {
            ASSERT_TRUE(c.script(m.script));
            ASSERT_TRUE(
                c.run("INSERT INTO migrations(version,description,success,checksum,"
                      "execution_time) VALUES ($1,$2,TRUE,$3,0)",
                      m.version, m.description, store::Bytes(m.checksum)));
        }
        // The names run against the ids, 'w1' being "Two" and 'w2' "One", so that a view sorted by
        // id would differ from one sorted by name. Event 'e3' belongs to the other workspace and
        // must not appear in the view of 'w1'.
        ASSERT_TRUE(
            c.script("INSERT INTO accounts VALUES ('a','ann','Ann','h');"
                     "INSERT INTO workspaces(id,name) VALUES ('w1','Two'),('w2','One');"
                     "INSERT INTO memberships(account_id,workspace_id,role,preferred) "
                     "VALUES ('a','w1','owner',1),('a','w2','member',0);"
                     "INSERT INTO sessions VALUES ('d','a','w1',4000000000);"
                     "INSERT INTO activity VALUES ('e1','w1','made',100),('e2','w1','renamed',200),"
                     "('e3','w2','made',150)"));
        before = rows(raw);
    }
    { auto core = open(store); }
    Raw raw(store);
    EXPECT_EQ(raw.rows("SELECT version,description FROM migrations ORDER BY version"),
              (std::vector<std::vector<std::string>>{
                  {"1", "identity"}, {"2", "preferred workspace"}, {"3", "view indexes"}}));
    std::vector<unsigned char> sum;
    ASSERT_TRUE(raw.connection().one("SELECT checksum FROM migrations WHERE version=3",
                                     [&](const store::Row& row) {
                                         auto blob = row.blob(0);
                                         sum.assign(blob.begin(), blob.end());
                                     }));
    EXPECT_TRUE(std::equal(sum.begin(), sum.end(), migrations()[2].checksum.begin(),
                           migrations()[2].checksum.end()));
    EXPECT_EQ(rows(raw), before);
    const bool sqlite = GetParam() == Kind::sqlite;
    // The indexes the scripts create by name. The PostgreSQL query leaves out names ending in
    // _pkey and _key, which the server gives to the indexes behind primary keys and unique
    // constraints; workspace_rows is expected on SQLite alone.
    std::vector<std::vector<std::string>> indexes = {
        {"membership_roles"}, {"one_preferred_workspace"}, {"recent_activity"}, {"session_expiry"}};
    if (sqlite) indexes.push_back({"workspace_rows"});
    EXPECT_EQ(raw.rows(sqlite ? "SELECT name FROM sqlite_master WHERE type='index' AND name NOT "
                                "LIKE 'sqlite_%' ORDER BY name"
                              : "SELECT indexname::text FROM pg_indexes WHERE schemaname='public' "
                                "AND tablename<>'migrations' AND indexname NOT LIKE '%_pkey' AND "
                                "indexname NOT LIKE '%_key' ORDER BY 1"),
              indexes);
    auto view = workspace::view(raw.connection(), "a", "w1");
    ASSERT_TRUE(view) << view.error().cause;
    // "One" comes before "Two" although its id is the higher one, so the order is by name. The
    // activity is that of 'w1' alone, newest first: 200, then 100.
    EXPECT_EQ(view->workspaces,
              (std::vector<Workspace>{{"w2", "One", "member"}, {"w1", "Two", "owner"}}));
    EXPECT_EQ(view->activity, (std::vector<Event>{{"renamed", 200}, {"made", 100}}));
}

// Several servers starting at once on a new store: each opens, and the
// migrations are applied once.
TEST_P(Ledger, OpensAtOnceOfOneNewStoreAllSucceed) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Scratch fresh(GetParam());
        auto opening = [&] {
            auto core = try_open(fresh);
            return core ? std::string() : "refused: " + core.error().cause;
        };
        std::vector<std::future<std::string>> others;
        // Three openings on threads of their own and one on this thread make four at once. Each
        // has to be finished within the round, as they all use `fresh` by reference.
        for (int i = 0; i < 3; ++i) others.push_back(std::async(std::launch::async, opening));
        EXPECT_EQ(opening(), "");
        for (auto& other : others) EXPECT_EQ(other.get(), "");
        // Three rows mean that each migration was recorded once, however the four openings
        // interleaved.
        EXPECT_EQ(Raw(fresh).integer("SELECT count(*) FROM migrations"), 3);
    }
}

// The schema's rules and the statements' parameters, on either kind of store.
class Schema : public ::testing::TestWithParam<Kind> {
  protected:
    void SetUp() override {
        TOVIK_NEED_POSTGRES(store.available());
        { auto core = open(store); }
        // The core that made the schema is closed by now, and the tests work on a plain connection
        // to the same store. The rows below make 'a' owner of w1, with `preferred` left to its
        // default, and member of w2, which is the preferred one.
        connection = store.connection();
        ASSERT_TRUE(connection->script(
            "INSERT INTO accounts VALUES ('a','ann','Ann','h');"
            "INSERT INTO workspaces(id,name) VALUES ('w1','One');"
            "INSERT INTO workspaces(id,name) VALUES ('w2','Two');"
            "INSERT INTO memberships(account_id,workspace_id,role) VALUES ('a','w1','owner');"
            "INSERT INTO memberships(account_id,workspace_id,role,preferred) "
            "VALUES ('a','w2','member',1)"));
    }
    // Declared before `connection` so that it is destroyed after it: the connection is closed
    // before the store it belongs to goes.
    Scratch store{GetParam()};
    std::unique_ptr<store::Connection> connection;
};
INSTANTIATE_TEST_SUITE_P(Stores, Schema, ::testing::ValuesIn(kinds()), kind_name);

TEST_P(Schema, DefaultShortcuts) {
    std::string shortcuts;
    ASSERT_TRUE(connection->one(
        "SELECT shortcuts FROM workspaces WHERE id=$1",
        [&](const store::Row& r) { shortcuts = r.text(0); }, "w1"));
    // SetUp() gave the workspace an id and a name only, so this text is the column's default, on
    // both kinds of store.
    EXPECT_EQ(shortcuts, "files,documents,inbox,calendar");
}

TEST_P(Schema, OnePreferredMembershipPerAccount) {
    // w2 is already the preferred workspace of 'a', so marking w1 too would make a second one. The
    // failure counts as a unique violation, which shows that the database itself keeps the rule.
    EXPECT_FALSE(connection->run(
        "UPDATE memberships SET preferred=1 WHERE account_id=$1 AND workspace_id=$2", "a", "w1"));
    EXPECT_TRUE(connection->unique_violation());
}

TEST_P(Schema, SessionsFollowTheirMembership) {
    // Foreign keys are on for every connection the core opens.
    EXPECT_FALSE(connection->run("INSERT INTO sessions VALUES ($1,$2,$3,$4)", "d0", "a", "nowhere",
                                 std::int64_t{1}));
    EXPECT_FALSE(connection->unique_violation());
    ASSERT_TRUE(connection->run("INSERT INTO sessions VALUES ($1,$2,$3,$4)", "d1", "a", "w1",
                                std::int64_t{1}));
    // Removing the membership must take session 'd1' with it, though no statement here touches
    // sessions. SQLite enforces foreign keys only on connections that switch them on; without
    // that, the session would stay and the insert for 'nowhere' above would have succeeded.
    ASSERT_TRUE(connection->run("DELETE FROM memberships WHERE workspace_id=$1", "w1"));
    std::size_t left = 0;
    ASSERT_TRUE(
        connection->each("SELECT digest FROM sessions", [&](const store::Row&) { ++left; }));
    EXPECT_EQ(left, 0u);
}

TEST_P(Schema, UniqueUsernameIsToldApartFromOtherConstraints) {
    EXPECT_FALSE(
        connection->run("INSERT INTO accounts VALUES ($1,$2,$3,$4)", "b", "ann", "A", "h"));
    EXPECT_TRUE(connection->unique_violation());
    // The row repeats the membership of 'a' in w1 and also names a role that is not allowed. The
    // role is what it is refused for, so the failure must not be reported as a duplicate.
    EXPECT_FALSE(
        connection->run("INSERT INTO memberships(account_id,workspace_id,role) "
                        "VALUES ($1,$2,$3)",
                        "a", "w1", "boss"));
    EXPECT_FALSE(connection->unique_violation());
    // A success clears what the last failure was.
    EXPECT_FALSE(
        connection->run("INSERT INTO accounts VALUES ($1,$2,$3,$4)", "b", "ann", "A", "h"));
    ASSERT_TRUE(connection->run("SELECT 1"));
    EXPECT_FALSE(connection->unique_violation());
}

TEST_P(Schema, ParametersBindByNumber) {
    std::vector<std::string> got;
    auto read = [&](const store::Row& r) {
        got = {std::string(r.text(0)), std::string(r.text(1)), std::string(r.text(2))};
    };
    // The numbers decide, not the order of appearance: $3 is "three", $1 is "one", and $2 followed
    // by $1 gives "twoone", so one value can serve twice. The casts give each parameter a type,
    // which a bare parameter in a select list lacks.
    ASSERT_TRUE(connection->one(
        "SELECT CAST($3 AS TEXT),CAST($1 AS TEXT),CAST($2 AS TEXT)||CAST($1 AS TEXT)", read, "one",
        "two", "three"));
    EXPECT_EQ(got, (std::vector<std::string>{"three", "one", "twoone"}));
    // A wrong number of values, or a failing statement, is an error value.
    EXPECT_FALSE(
        connection->one("SELECT CAST($1 AS TEXT),CAST($2 AS TEXT),CAST($3 AS TEXT)", read, "one"));
    EXPECT_FALSE(connection->run("SELECT * FROM nowhere"));
    // run() takes a single statement; several in one text are for script().
    EXPECT_FALSE(connection->run("SELECT 1; SELECT 2"));
    // On SQLite the statement is valid but gives no row, which one() treats as a failure.
    // PostgreSQL refuses the statement itself, since its WHERE wants a boolean.
    EXPECT_FALSE(connection->one("SELECT 1 WHERE 0", read));
    // A NULL where text is read fails the row.
    EXPECT_FALSE(connection->one("SELECT NULL,1,2", read));
}

class Pooled : public Store {
  protected:
    void SetUp() override { open(file); }
    std::shared_ptr<store::Pool> pool(store::PoolSettings settings) {
        // The pool reads the fixture's `clock`, which moves only when a test adds to it, so
        // minutes pass without waiting. Whatever clock the settings brought is replaced, and the
        // pool must not be used after the fixture is gone.
        settings.clock = [this] { return clock; };
        return std::make_shared<store::Pool>(opener(file), std::move(settings));
    }
    // Borrows a connection, runs a statement and gives the connection back on return. A lease can
    // fail or come back empty, so both are checked before it is used.
    void use(store::Pool& p) {
        auto lease = run(p.lease());
        ASSERT_TRUE(lease && *lease);
        ASSERT_TRUE((*lease)->run("SELECT 1"));
    }
    store::Clock::time_point clock{};
};

TEST_F(Pooled, IdleAndOldConnectionsAreReplaced) {
    using namespace std::chrono_literals;
    auto p = pool({});
    use(*p);
    clock += 9min;
    use(*p);
    EXPECT_EQ(p->opened(), 1u);  // reused within the idle limit
    // Nine minutes idle was still within the limit and ten is not, so the pool opens its second
    // connection here, at minute 19.
    clock += 10min;
    use(*p);
    EXPECT_EQ(p->opened(), 2u);  // idle too long
    // Four steps of 7 minutes make the second connection 28 minutes old while it is never idle for
    // more than 7, so it is kept. The 3 minutes after the loop bring it to 31, past the limit on
    // age, and a third is opened.
    for (int i = 0; i < 4; ++i) {
        clock += 7min;
        use(*p);
    }
    EXPECT_EQ(p->opened(), 2u);
    clock += 3min;  // 31 minutes old, though never idle for long
    use(*p);
    EXPECT_EQ(p->opened(), 3u);
}

TEST_F(Pooled, ConnectionLeftInTransactionIsNotReused) {
    auto p = pool({});
    {
        auto lease = run(p->lease());
        ASSERT_TRUE(lease && *lease);
        // The lease ends with this transaction still open. Handing the connection on would put the
        // next holder's statements inside it, so the pool drops it and use() below gets a second
        // one.
        ASSERT_TRUE((*lease)->run("BEGIN"));
    }
    use(*p);
    EXPECT_EQ(p->opened(), 2u);
}

TEST_F(Pooled, WaitRunsOut) {
    using namespace std::chrono_literals;
    store::PoolSettings settings;
    settings.wait = 20ms;
    auto p = pool(std::move(settings));
    auto held = p->try_lease();
    ASSERT_TRUE(held && *held);
    // With the one connection lent out, try_lease() succeeds with an empty lease: having none free
    // is not an error. Only lease() waits, and it fails once the wait has run out.
    auto empty = p->try_lease();
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    // The fixture's clock stands still here, yet the 20 ms run out, so the end of a wait does not
    // depend on that clock moving.
    auto waited = run(p->lease());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), Error::internal);
    held->reset();
    use(*p);
}

// Another process holds the file; each holder of the one connection sits in
// the busy wait on the only thread. Callers are still served in arrival order,
// never after their deadline, and each has its answer within its wait and at
// most one busy timeout.
TEST_F(Pooled, BusyHolderKeepsNoWaiterPastItsDeadline) {
    using namespace std::chrono_literals;
    store::PoolSettings settings;
    settings.wait = 1s;
    // Real time is needed, as the busy waits here really block. The pool is also built directly,
    // because pool() would put the fixture's clock in place of this one.
    settings.clock = [] { return store::Clock::now(); };
    auto p = std::make_shared<store::Pool>(opener(file, 400ms), settings);
    Raw other(file);
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));

    struct Caller {
        store::Clock::time_point arrived, served, answered;
        bool leased = false;
    };
    constexpr int callers = 6;
    std::vector<Caller> seen(callers);
    std::vector<int> order;
    // While one holder sits in SQLite's busy wait, no timer or other coroutine on this thread can
    // run. A waiter's deadline may thus pass unnoticed until the holder is done, and the pool has
    // to look at the time before it hands the connection on.
    boost::asio::io_context io;  // one thread, as a host's store lane
    for (int i = 0; i < callers; ++i) {
        boost::asio::co_spawn(
            io,
            [&, i]() -> boost::asio::awaitable<void> {
                // Spaces the arrivals 10 ms apart, from 0 to 50 ms, which gives the callers a
                // known order to be served in.
                boost::asio::steady_timer gap(io, i * 10ms);
                co_await gap.async_wait(boost::asio::use_awaitable);
                auto& c = seen[i];
                c.arrived = store::Clock::now();
                auto lease = p->try_lease();
                if (lease && !*lease) lease = co_await p->lease();
                if (lease) {
                    c.served = store::Clock::now();
                    c.leased = true;
                    order.push_back(i);
                    // The first holder lets the others line up before it blocks.
                    if (i == 0) {
                        boost::asio::steady_timer hold(io, 100ms);
                        co_await hold.async_wait(boost::asio::use_awaitable);
                    }
                    // The statement meets the exclusive lock and fails after about 400 ms.
                    // Roughly, caller 0 blocks from 100 to 500 ms, caller 1 until 900 and caller 2
                    // until 1300; by then the deadlines of callers 3 to 5, at 1030 to 1050 ms,
                    // have passed.
                    EXPECT_FALSE((*lease)->run("SELECT count(*) FROM accounts"));
                }
                c.answered = store::Clock::now();
            },
            boost::asio::detached);
    }
    io.run();
    ASSERT_TRUE(other.exec("ROLLBACK"));

    int leased = 0;
    for (int i = 0; i < callers; ++i) {
        SCOPED_TRACE(i);
        const auto& c = seen[i];
        if (c.leased) {
            ++leased;
            // A lease handed over after the caller's deadline would start another busy wait for
            // someone who should already have had a refusal.
            EXPECT_LT(c.served - c.arrived, settings.wait);
        }
        // The bound is 1000 ms of waiting, one busy timeout of 400 ms and 150 ms of slack for
        // scheduling, 1550 ms in all. It holds for those refused as well, whose answer may be held
        // up by the holder before them.
        EXPECT_LT(c.answered - c.arrived, settings.wait + 400ms + 150ms);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // At least two leases show that the connection was passed on while the file was locked; fewer
    // than six show that some waits did run out. The exact number depends on timing.
    EXPECT_GE(leased, 2);
    EXPECT_LT(leased, callers);
    use(*p);  // the connection is whole afterwards
}

TEST_F(Pooled, TransactionRollsBackUnlessCommitted) {
    auto p = pool({});
    {
        // The lease moves into the transaction, which gives the connection back when it ends. This
        // one ends without a commit, so workspace 'w' must be gone afterwards.
        auto tx = store::Transaction::begin(std::move(*p->try_lease()), store::Access::write);
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->run("INSERT INTO workspaces(id,name) VALUES ($1,$2)", "w", "W"));
    }
    {
        auto tx = store::Transaction::begin(std::move(*p->try_lease()), store::Access::write);
        ASSERT_TRUE(tx);
        ASSERT_TRUE((*tx)->run("INSERT INTO workspaces(id,name) VALUES ($1,$2)", "v", "V"));
        ASSERT_TRUE(tx->commit());
    }
    EXPECT_EQ(Raw(file).rows("SELECT id FROM workspaces"),
              (std::vector<std::vector<std::string>>{{"v"}}));
    // One connection served both, so the first transaction was rolled back before its lease ended.
    // Returned with the transaction open, the connection would have been dropped and a second one
    // opened.
    EXPECT_EQ(p->opened(), 1u);
}

// libpq's keyword=value form opens the same database as its URI, and one that
// libpq cannot read is refused in words that repeat none of it.
// Each statement a connection runs, a transaction's BEGIN among them, is
// parsed once on that connection and run prepared from then on.
TEST(PostgresStatements, EachIsPreparedOncePerConnection) {
    Scratch store(Kind::postgres);
    TOVIK_NEED_POSTGRES(store.available());
    auto c = store.connection();
    // Each kind of access comes twice, so a statement prepared afresh in every transaction would
    // show up as an extra entry in the list below.
    for (const auto access :
         {store::Access::read, store::Access::read, store::Access::write, store::Access::write}) {
        auto transaction = store::Transaction::begin(*c, access);
        ASSERT_TRUE(transaction) << transaction.error().cause;
        ASSERT_TRUE(c->one("SELECT 1", [](const store::Row&) {}));
        ASSERT_TRUE(transaction->commit());
    }
    std::vector<std::vector<std::string>> prepared;
    // The view lists only the statements of the session that asks, so the query has to run on the
    // same connection, and it finds itself in the list. The "C" collation sorts by bytes, whatever
    // the server's locale, which keeps the expected order fixed.
    ASSERT_TRUE(
        c->each("SELECT statement FROM pg_prepared_statements ORDER BY statement COLLATE \"C\"",
                [&](const store::Row& row) { prepared.push_back({std::string(row.text(0))}); }));
    EXPECT_EQ(prepared, (std::vector<std::vector<std::string>>{
                            {"BEGIN"},
                            {std::string(store::postgres_dialect().begin(store::Access::read))},
                            {"COMMIT"},
                            {"SELECT 1"},
                            {"SELECT statement FROM pg_prepared_statements ORDER BY statement "
                             "COLLATE \"C\""}}));
}

TEST(PostgresAddress, TheKeywordFormOpensTheStore) {
    Scratch store(Kind::postgres);
    TOVIK_NEED_POSTGRES(store.available());
    auto parts = read_postgres_address(store.address());
    ASSERT_TRUE(parts) << parts.error();
    // Rebuilds the scratch store's address as key=value pairs. Parts that the URI left empty are
    // omitted, so libpq falls back on its defaults for them.
    std::string keywords = "dbname=" + parts->database;
    const std::pair<std::string, std::string> given[] = {
        {"host", parts->host}, {"port", parts->port}, {"user", parts->user}};
    for (const auto& [key, value] : given)
        if (!value.empty()) keywords += " " + key + "=" + value;
    auto core = run(Core::open(keywords));
    ASSERT_TRUE(core) << core.error().cause;
    std::string slot;
    auto current = run(core->execute(slot, Action{action::Current{}}));
    ASSERT_TRUE(current);
    // The call succeeds but holds no value, as nobody is signed in under an empty slot. That takes
    // a working store, so the keyword form did open one.
    EXPECT_FALSE(*current);

    // A bare word with no equals sign is no key=value pair, so libpq cannot parse the text. Such a
    // word may well be part of a password, so the cause must not repeat it.
    auto refused = run(Core::open(keywords + " s3cret-Pw"));
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().cause, HasSubstr("cannot read it"));
    EXPECT_THAT(refused.error().cause, ::testing::Not(HasSubstr("s3cret-Pw")));
}

// A write that fills the disk: SQLite rolls the transaction back itself, and
// the cause the write carries is the full disk; ending the transaction then
// finds nothing to roll back, so no failed ROLLBACK follows it.
TEST_F(Pooled, AFullDiskStaysTheCauseAfterTheRollback) {
    auto p = pool({});
    auto lease = p->try_lease();
    ASSERT_TRUE(lease && *lease);
    // Taken before the lease moves into the transaction, so the connection can still be asked
    // about its state. It is valid only while the transaction holds the lease.
    store::Connection* connection = &**lease;
    // The file may not grow: the next page it needs is past the disk's end.
    std::int64_t pages = 0;
    auto count = [&](const store::Row& row) {
        pages = row.integer(0);
        return true;
    };
    ASSERT_TRUE(connection->one("PRAGMA page_count", count));
    // Leaves room for two more pages. Each row below carries 4000 characters, close to a whole
    // page of SQLite's default size of 4096 bytes, so the loop meets the limit long before its 64
    // rounds are over.
    ASSERT_TRUE(connection->run("PRAGMA max_page_count = " + std::to_string(pages + 2)));
    std::expected<std::int64_t, Failure> wrote{0};
    {
        auto tx = store::Transaction::begin(std::move(*lease), store::Access::write);
        ASSERT_TRUE(tx);
        for (int i = 0; i < 64 && wrote; ++i)
            wrote = (*tx)->run("INSERT INTO workspaces(id,name) VALUES ($1,$2)",
                               "w" + std::to_string(i), std::string(4000, 'x'));
        ASSERT_FALSE(wrote);
        EXPECT_THAT(wrote.error().cause, HasSubstr("full"));
        // SQLite has already ended the transaction by itself. A plain ROLLBACK would now fail for
        // want of one, so the rollback() that follows has to notice this and still report success.
        EXPECT_FALSE(connection->in_transaction());
        EXPECT_TRUE(tx->rollback());
    }
    // Asked again once the transaction object is gone, to show that neither the explicit rollback
    // nor the destructor replaced or added to the first cause.
    EXPECT_THAT(wrote.error().cause, HasSubstr("full"));
    EXPECT_THAT(wrote.error().cause, ::testing::Not(HasSubstr("rollback")));
}

}  // namespace
}  // namespace tovik
