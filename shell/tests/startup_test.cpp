// The data folder's privacy and the user's locations, on POSIX systems.
#include "startup.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

}  // namespace
