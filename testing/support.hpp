// Shared by the core's and the server's suites: a temporary folder, scratch
// stores of either kind with a raw connection for looking at (or tampering
// with) their rows, and running a coroutine to its end. For one test's thread.
#pragma once

#include "folder.hpp"
#include "store/postgres.hpp"
#include "store/sqlite.hpp"
#include "tovik/auth.hpp"
#include "tovik/core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::testing {

inline boost::asio::thread_pool& runtime() {
    // The digest library sets itself up on first use; doing that here, on the
    // main thread, before the pool's threads, keeps leak checks quiet.
    static const std::string warm = auth::digest("");
    static boost::asio::thread_pool pool(2);
    return pool;
}

template <typename T>
T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime(), std::move(task), boost::asio::use_future).get();
}

// Windows forbids some characters in file names (and takes no other bytes
// than Unicode text); the cases that use them run elsewhere.
#ifdef _WIN32
inline constexpr bool windows = true;
#else
inline constexpr bool windows = false;
#endif

inline bool portable_name(std::string_view name) {
    return !windows || name.find_first_of("<>:\"|?*") == std::string_view::npos;
}

// The error of a result that must hold one, or nothing when it holds a value:
// `EXPECT_EQ(refusal(r), Error::busy)` fails on a success instead of reading
// an error that is not there.
template <typename T, typename E>
std::optional<E> refusal(const std::expected<T, E>& result) {
    if (result) return std::nullopt;
    return result.error();
}

// Bytes as lower-case hexadecimal, as SQLite's hex() and the digests print them.
inline std::string hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The kinds of store the suites run against.
enum class Kind { sqlite, postgres };

inline std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == Kind::sqlite ? "SQLite" : "PostgreSQL";
}
inline void PrintTo(Kind kind, std::ostream* out) {
    *out << (kind == Kind::sqlite ? "SQLite" : "PostgreSQL");
}

// The kinds this build can open: a build without PostgreSQL support (the
// Windows one) has no such cases at all.
inline std::vector<Kind> kinds() {
    if (!store::postgres_available()) return {Kind::sqlite};
    return {Kind::sqlite, Kind::postgres};
}

// Under CI every kind the build has must be there; elsewhere a missing
// PostgreSQL server skips, and so does PostgreSQL in a build without it.
inline bool required() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true" && store::postgres_available();
}

}  // namespace tovik::testing

// In a SetUp or a test body: skips the case when `available` is false, and
// under CI fails it instead.
#define TOVIK_NEED_POSTGRES(available)                                           \
    do {                                                                         \
        if (!(available)) {                                                      \
            if (::tovik::testing::required())                                    \
                FAIL() << "PostgreSQL is not available (tools/test-postgres)";   \
            GTEST_SKIP() << "PostgreSQL is not available (tools/test-postgres)"; \
        }                                                                        \
    } while (false)

namespace tovik::testing {

// The address of the tests' PostgreSQL server (tools/test-postgres), read
// from the file that TOVIK_TEST_POSTGRES names; empty without one.
inline std::string postgres_admin() {
    const char* file = std::getenv("TOVIK_TEST_POSTGRES");
    if (!file || !*file || !store::postgres_available()) return {};
    std::string address = contents(file);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
        address.pop_back();
    return address;
}

inline std::unique_ptr<store::Connection> connect(const std::string& address) {
    auto c = store::open_postgres(address, std::chrono::seconds(5));
    if (!c) throw std::runtime_error("cannot reach PostgreSQL: " + c.error().cause);
    return std::move(*c);
}

// A fresh, empty store of one kind for one case: a file in a temporary
// folder, or a new database on the tests' PostgreSQL server, dropped after.
class Scratch {
  public:
    explicit Scratch(Kind kind) : kind_(kind) {
        if (kind == Kind::sqlite) {
            file_ = folder_ / "workspace.sqlite3";
            return;
        }
        admin_ = postgres_admin();
        if (admin_.empty()) return;
        name_ = "t_" + auth::random().substr(0, 16);
        connect(admin_)->script("CREATE DATABASE " + name_).value();
        // The admin address names the database "postgres".
        address_ = admin_;
        auto at = address_.find("/postgres");
        if (at == std::string::npos) throw std::runtime_error("unexpected admin address");
        address_.replace(at, 9, "/" + name_);
    }
    ~Scratch() {
        if (name_.empty()) return;
        try {
            (void)connect(admin_)->script("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Kind kind() const { return kind_; }
    bool available() const { return kind_ == Kind::sqlite || !address_.empty(); }
    // Empty for PostgreSQL.
    const std::filesystem::path& file() const { return file_; }
    const Folder& folder() const { return folder_; }
    // The database's address (PostgreSQL).
    const std::string& address() const { return address_; }
    std::unique_ptr<store::Connection> connection() const {
        if (kind_ == Kind::postgres) return connect(address_);
        auto c = store::open_sqlite(utf8_text(file_), std::chrono::seconds(5));
        if (!c) throw std::runtime_error("open: " + c.error().cause);
        return std::move(*c);
    }

  private:
    Kind kind_;
    Folder folder_;
    std::filesystem::path file_;
    std::string admin_, name_, address_;
};

// A raw connection to a store, outside the core, for looking at (or tampering
// with) its rows: a SQLite file, or any kind of scratch store.
class Raw {
  public:
    explicit Raw(const std::filesystem::path& file) {
        auto c = store::open_sqlite(utf8_text(file), std::chrono::seconds(5));
        if (!c) throw std::runtime_error("open: " + c.error().cause);
        c_ = std::move(*c);
    }
    explicit Raw(const Scratch& store) : c_(store.connection()) {}

    // True when the statements ran.
    bool exec(const std::string& sql) { return c_->script(sql).has_value(); }

    // Every row of a query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        auto read = c_->each(sql, [&](const store::Row& row) {
            auto& r = out.emplace_back();
            for (int i = 0; i < row.columns(); ++i)
                r.emplace_back(row.null(i) ? std::string("NULL") : std::string(row.text(i)));
        });
        if (!read) throw std::runtime_error(read.error().cause);
        return out;
    }

    std::string text(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? std::string() : r[0][0];
    }
    std::int64_t integer(const std::string& sql) { return std::stoll(text(sql)); }

    // Foreign keys off or on again, on this connection alone.
    bool foreign_keys(bool on) {
        if (&c_->dialect() == &store::sqlite_dialect())
            return exec(on ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
        return exec(on ? "SET session_replication_role=origin"
                       : "SET session_replication_role=replica");
    }

    store::Connection& connection() { return *c_; }

  private:
    std::unique_ptr<store::Connection> c_;
};

inline Core open(const std::filesystem::path& file, const Core::Options& options = {}) {
    auto core = run(Core::local(file, options));
    if (!core) throw std::runtime_error("Core::local failed: " + core.error().cause);
    return std::move(*core);
}

inline std::int64_t now() {
    return auth::now().value();
}

// Passwords of at least 15 characters for the suites.
inline std::string secret(const std::string& who) {
    return "correct horse " + who + " battery";
}

}  // namespace tovik::testing

namespace tovik::testing {

// Opens a Core on the scratch store, as the programs open theirs.
inline std::expected<Core, Failure> try_open(const Scratch& store,
                                             const Core::Options& options = {}) {
    if (store.kind() == Kind::sqlite) return run(Core::local(store.file(), options));
    return run(Core::open(store.address(), options));
}

inline Core open(const Scratch& store, const Core::Options& options = {}) {
    auto core = try_open(store, options);
    if (!core) throw std::runtime_error("opening the store failed: " + core.error().cause);
    return std::move(*core);
}

// A fresh store of the case's kind and the calls that drive it.
class Engine : public ::testing::TestWithParam<Kind> {
  protected:
    Scratch store{GetParam()};
    // Seconds the throttle's clock is ahead of the system's: a case that has
    // used up the attempts of a minute moves it on instead of waiting.
    std::int64_t ahead = 0;
    Core core;

    void SetUp() override {
        TOVIK_NEED_POSTGRES(store.available());
        Core::Options options;
        options.clock = [this] {
            auto now = auth::now();
            if (now) *now += ahead;
            return now;
        };
        core = open(store, options);
    }
    bool sqlite() const { return GetParam() == Kind::sqlite; }

    Outcome execute(std::string& slot, Action action) {
        return run(core.execute(slot, std::move(action)));
    }
    // The view of a call that must succeed with one.
    View expect_view(std::string& slot, Action action) {
        auto outcome = execute(slot, std::move(action));
        if (!outcome) ADD_FAILURE() << "error " << static_cast<int>(outcome.error().error);
        if (!outcome || !*outcome) return {};
        return **outcome;
    }
    // Registers `who` with a first workspace; gives the signed-in slot.
    std::string signup(const std::string& who, const std::string& space = "Home") {
        std::string slot;
        auto outcome = execute(slot, action::Register{who, secret(who), "Name " + who, space});
        if (!outcome || !*outcome) ADD_FAILURE() << "register " << who << " failed";
        return slot;
    }
    std::int64_t count(const std::string& table) {
        return Raw(store).integer("SELECT count(*) FROM " + table);
    }
};

}  // namespace tovik::testing
