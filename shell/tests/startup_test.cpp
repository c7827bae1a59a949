// The data folder's privacy, the store's faults at start-up and the user's
// locations, on POSIX systems.
#include "startup.hpp"
#include "settings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tovik::shell::make_private;

// Runs make_private and ignore_unusable_locations against the real file system and environment,
// and checks the permission bits, error texts and variables they leave. The folder tests share a
// fixture that gives each one a fresh temporary root under a fixed umask and cleans up afterwards.
// The location tests set variables through a scoped guard, so a changed value does not leak into
// the next case.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a result compares directly with an octal mode. After a failed stat the zeroed struct
    // gives 0.
    return status.st_mode & 07777;
}

class Startup : public ::testing::Test {
  protected:
    void SetUp() override {
        // The umask belongs to the whole process, so the old one is kept for TearDown. With 022 a
        // plainly created folder would be 0755 and a file 0644, so the private modes expected
        // below cannot come from the umask.
        previous_ = ::umask(022);  // as most sessions have it
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/tovik-startup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        ::umask(previous_);
        std::error_code ec;
        // Gives the owner full access again in case a test left the folder closed, since
        // remove_all must list and enter it. The error code overload keeps a test that made no
        // such folder from throwing here.
        fs::permissions(root_ / "folder", fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    void touch(const fs::path& path, mode_t mode) {
        std::ofstream(path) << "x";
        // The mode is set after creation because the umask filters the mode a new file gets: 0666
        // would come out as 0644 under 022.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    fs::path root_;
    mode_t previous_ = 022;
};

TEST_F(Startup, AFreshFolderAndStoreAreTheOwnersOnly) {
    const fs::path folder = root_ / "share" / "folder";
    ASSERT_TRUE(make_private(folder));
    // The parent that had to be created on the way is private too, not just the last folder.
    EXPECT_EQ(mode_of(root_ / "share"), 0700);
    EXPECT_EQ(mode_of(folder), 0700);
    EXPECT_EQ(mode_of(folder / "workspace.sqlite3"), 0600);
    // The store is created empty, which SQLite accepts as a new database.
    EXPECT_EQ(fs::file_size(folder / "workspace.sqlite3"), 0u);

    // SQLite gives the journal it makes the store's mode, whatever the umask.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "workspace.sqlite3").c_str(), &db), SQLITE_OK);
    // The transaction is left open on purpose: in DELETE mode the journal exists on disk only
    // while a write is pending, so it must be examined before the rollback.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=DELETE; CREATE TABLE t(x); BEGIN; "
                           "INSERT INTO t VALUES (1);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(mode_of(folder / "workspace.sqlite3-journal"), 0600);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(mode_of(folder / "workspace.sqlite3"), 0600);
}

// Modes lose their group and other bits and gain nothing: 0644 becomes 0600, while 0460 becomes
// 0400 and not 0600.
TEST_F(Startup, GroupAndOtherBitsComeOffWhatIsThere) {
    struct Case {
        std::string name;
        mode_t before, after;
    };
    // The owner's bits stay as they are; a file not the store's is not ours to touch.
    const Case files[] = {
        {.name = "workspace.sqlite3", .before = 0644, .after = 0600},
        {.name = "workspace.sqlite3-journal", .before = 0666, .after = 0600},
        {.name = "workspace.sqlite3-wal", .before = 0460, .after = 0400},
        {.name = "workspace.sqlite3-shm", .before = 0600, .after = 0600},
        {.name = "other", .before = 0644, .after = 0644},
    };
    const fs::path folder = root_ / "folder";
    fs::create_directory(folder);
    for (const Case& c : files) touch(folder / c.name, c.before);
    // Set with chmod so the umask plays no part. 0751 lets the group list the folder and others
    // pass through it, and both rights must go.
    ASSERT_EQ(::chmod(folder.c_str(), 0751), 0);
    ASSERT_TRUE(make_private(folder));
    EXPECT_EQ(mode_of(folder), 0700);
    for (const Case& c : files) EXPECT_EQ(mode_of(folder / c.name), c.after) << c.name;
}

TEST_F(Startup, AFolderThatCannotBeMadeIsNamedWithWhy) {
    touch(root_ / "file", 0644);
    struct Case {
        fs::path folder;
        std::string error;
    };
    // The first two cases fail on an existing file, once as the folder itself and once as its
    // parent. The third is refused for its form.
    const Case cases[] = {
        {root_ / "file", (root_ / "file").string() + ": Not a directory"},
        {root_ / "file" / "folder", (root_ / "file" / "folder").string() + ": Not a directory"},
        {"relative/folder", "relative/folder: not an absolute path"},
    };
    for (const Case& c : cases) {
        auto made = make_private(c.folder);
        // Stops the test on an unexpected success, as there would be no error to read on the next
        // line.
        ASSERT_FALSE(made) << c.folder;
        EXPECT_EQ(made.error(), c.error);
    }
    // The relative path must be refused before any part of it is created in the working directory.
    EXPECT_FALSE(fs::exists("relative"));
    // The plain file was passed as a folder in the first case, and its mode must survive that.
    EXPECT_EQ(mode_of(root_ / "file"), 0644);
}

// Start-up's outcome for the data folder `folder`: "" when the store opened,
// else the text start-up ends with.
std::string start(const fs::path& folder) {
    boost::asio::thread_pool runtime(1);
    tovik::shell::Bridge bridge(runtime.get_executor());
    auto opened = tovik::shell::open_store(folder, runtime, bridge);
    runtime.join();
    if (opened) return bridge.desktop() ? "" : "no Desktop placed";
    return opened.error();
}

// `start` in a child process that holds no right to write past a folder's
// modes: run as root (as the tests are here), it becomes the account nobody,
// owner of everything under `tree` (given to it first).
std::string start_unprivileged(const fs::path& tree, const fs::path& folder) {
    constexpr uid_t nobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            EXPECT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0) << entry.path();
        EXPECT_EQ(::chown(tree.c_str(), nobody, nobody), 0);
    }
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 ||
                     ::setuid(nobody) != 0 || ::setuid(0) == 0))
            ::_exit(2);
        std::string outcome = start(folder);
        if (::write(pipe_ends[1], outcome.data(), outcome.size()) !=
            static_cast<ssize_t>(outcome.size()))
            ::_exit(3);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string outcome;
    char chunk[512];
    for (ssize_t n; (n = ::read(pipe_ends[0], chunk, sizeof chunk)) > 0;) outcome.append(chunk, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return outcome;
}

// A data folder that cannot be written holding a store that can: SQLite could
// read it but make no journal, so every write would fail. Start-up says so
// instead, checked by an account that the folder's modes hold for.
TEST_F(Startup, AStoreThatTakesNoWriteEndsStartUp) {
    const fs::path folder = root_ / "folder";
    ASSERT_EQ(start(folder), "");
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    const std::string refused = start_unprivileged(root_, folder);
    EXPECT_TRUE(refused.starts_with("Could not open the local workspace database: ")) << refused;
    EXPECT_TRUE(refused.contains("writes fail: permission denied (the folder cannot be written"))
        << refused;
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(start_unprivileged(root_, folder), "");
    EXPECT_EQ(tovik::shell::failed(refused), 101);
}

// A store that cannot be opened is named as one, with the core's cause after
// the program's own words.
TEST_F(Startup, AStoreThatCannotBeOpenedSaysWhy) {
    const std::string text = "Could not open the local workspace database: ";
    const fs::path folder = root_ / "folder";
    struct Case {
        const char* what;
        std::function<void(const fs::path& store)> make;
        std::string error;
    };
    const Case cases[] = {
        {"a newer program's store",
         [](const fs::path& store) {
             ASSERT_EQ(start(store.parent_path()), "");
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
             EXPECT_EQ(sqlite3_exec(db,
                                    "INSERT INTO migrations(version,description,success,checksum,"
                                    "execution_time) VALUES (4,'later',1,x'00',-1)",
                                    nullptr, nullptr, nullptr),
                       SQLITE_OK);
             sqlite3_close(db);
         },
         text + "the store has migration 4, which this program does not know (a newer program's "
                "store?)"},
        {"not a database",
         [](const fs::path& store) {
             fs::create_directories(store.parent_path());
             std::ofstream(store) << std::string(4096, 'x');
         },
         text + "not a database (the file holds something else)"},
        {"a folder in its place", [](const fs::path& store) { fs::create_directories(store); },
         text + (folder / "workspace.sqlite3").string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        c.make(folder / "workspace.sqlite3");
        EXPECT_EQ(start(folder), c.error);
    }
}

// Sets (or unsets) a variable for one test, then puts it back.
class Variable {
  public:
    Variable(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied into a string before set runs, because setenv may invalidate the pointer getenv
        // returned. A variable that was not set leaves previous_ empty, and the destructor then
        // unsets it again.
        if (const char* was = std::getenv(name)) previous_ = was;
        set(value);
    }
    ~Variable() { set(previous_); }
    // A copy would restore the variable a second time, possibly over a later value.
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Holds the pointer, not a copy, so the name must outlive the guard; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> previous_;
};

// Keeps unset apart from set but empty, which the cases below depend on: an empty XDG_DATA_HOME
// must end up unset, not merely stay empty.
std::optional<std::string> get(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(Locations, EmptyOrRelativeOnesCountAsNotGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> value, seen;
    };
    const Case cases[] = {
        {"XDG_DATA_HOME", "", std::nullopt},
        {"XDG_DATA_HOME", "relative/share", std::nullopt},
        {"XDG_DATA_HOME", "/srv/data", "/srv/data"},
        {"XDG_CACHE_HOME", ".cache", std::nullopt},
        {"XDG_CONFIG_HOME", "", std::nullopt},
        {"XDG_STATE_HOME", "state", std::nullopt},
        {"XDG_RUNTIME_DIR", "", std::nullopt},
        {"XDG_CACHE_HOME", std::nullopt, std::nullopt},
        {"HOME", "/home/someone", "/home/someone"},
    };
    for (const Case& c : cases) {
        // Lives for one pass of the loop, so the old value is back before the next case, even when
        // several cases use the same variable.
        Variable set(c.name, c.value);
        tovik::shell::ignore_unusable_locations();
        EXPECT_EQ(get(c.name), c.seen) << c.name << "=" << c.value.value_or("(unset)");
    }
}

TEST(Locations, AnEmptyOrRelativeHomeIsTheAccountsOwn) {
    for (const char* home : {"", ".", "home/someone"}) {
        Variable set("HOME", std::string(home));
        tovik::shell::ignore_unusable_locations();
        // The account's home from the user database, or none at all.
        const auto seen = get("HOME");
        // Which outcome occurs depends on the machine's user database, so both pass. A value left
        // empty or relative still fails, as it does not start with a slash.
        if (seen) {
            EXPECT_TRUE(seen->starts_with("/")) << '"' << home << "\" became " << *seen;
        }
    }
}

TEST(DevelopmentStart, OnlyAnotherLoopbackPortOfTheBuiltInServerIsTaken) {
    const std::string built = "http://127.0.0.1:5173/";
    struct Case {
        std::string built;
        const char* given;
        std::string start;
    };
    const Case cases[] = {
        {built, nullptr, built},
        {built, "http://127.0.0.1:41234/", "http://127.0.0.1:41234/"},
        {built, "http://127.0.0.1:65535/", "http://127.0.0.1:65535/"},
        {"", "http://127.0.0.1:41234/", ""},  // the shipped build reads nothing
        {built, "", built},
        {built, "http://127.0.0.1:0/", built},
        {built, "http://127.0.0.1:65536/", built},
        {built, "http://127.0.0.1:041234/", built},
        {built, "http://127.0.0.1:+4123/", built},
        {built, "http://127.0.0.1:/", built},
        {built, "http://127.0.0.1:41234", built},
        {built, "http://127.0.0.1:41234/evil", built},
        {built, "http://127.0.0.1:41234@example.com/", built},
        {built, "http://127.0.0.2:41234/", built},
        {built, "https://127.0.0.1:41234/", built},
        {built, "http://localhost:41234/", built},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tovik::shell::development_start(c.built, c.given), c.start)
            << (c.given ? c.given : "(unset)");
}

}  // namespace
