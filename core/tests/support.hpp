// Shared by the core's suites: a temporary folder, a second raw SQLite handle
// for looking at (or tampering with) a store, and running a coroutine to its end.
#pragma once

#include "tovik/auth.hpp"
#include "tovik/core.hpp"

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::testing {

inline boost::asio::thread_pool& runtime() {
    // OpenSSL loads its configuration on first use and keeps per-thread state
    // from it; doing that here, on the main thread, keeps leak checks quiet.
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

// A path from UTF-8 text on every platform (Windows would read a plain
// std::string in its ANSI code page).
inline std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

class Folder {
  public:
    // A new folder of a random name that no other process has.
    Folder() {
        const auto base = std::filesystem::temp_directory_path();
        for (int tries = 0; tries < 8 && path_.empty(); ++tries) {
            auto candidate = base / ("tovik-" + auth::random().substr(0, 12));
            if (std::filesystem::create_directory(candidate)) path_ = std::move(candidate);
        }
        if (path_.empty()) throw std::runtime_error("no temporary folder");
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const {
        return path_ / utf8_path(name);
    }

  private:
    std::filesystem::path path_;
};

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

// A raw connection to a store file, outside the core.
class Raw {
  public:
    explicit Raw(const std::filesystem::path& file) {
        if (sqlite3_open_v2(utf8_text(file).c_str(), &db_,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            throw std::runtime_error("open");
        sqlite3_busy_timeout(db_, 5000);
        exec("PRAGMA foreign_keys=ON");
    }
    ~Raw() { sqlite3_close_v2(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // True when the statements ran.
    bool exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }

    // Every row of a query, each column as text ("NULL" for a null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            auto& row = out.emplace_back();
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const auto* t = sqlite3_column_text(s, i);
                row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
        }
        sqlite3_finalize(s);
        return out;
    }

    std::string text(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? std::string() : r[0][0];
    }
    std::int64_t integer(const std::string& sql) { return std::stoll(text(sql)); }

    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

inline Core open(const std::filesystem::path& file, const Core::Options& options = {}) {
    std::string cause;
    auto core = run(Core::local(file, cause, options));
    if (!core) throw std::runtime_error("Core::local failed: " + cause);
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

// A store in a temporary folder and the calls that drive it.
class Engine : public ::testing::Test {
  protected:
    Folder folder;
    std::filesystem::path file = folder / "workspace.sqlite3";
    // Seconds the throttle's clock is ahead of the system's: a case that has
    // used up the attempts of a minute moves it on instead of waiting.
    std::int64_t ahead = 0;
    Core core = open(file, {.clock = [this] {
                         auto now = auth::now();
                         if (now) *now += ahead;
                         return now;
                     }});

    Outcome execute(std::string& slot, Action action) {
        return run(core.execute(slot, std::move(action)));
    }
    // The view of a call that must succeed with one.
    View expect_view(std::string& slot, Action action) {
        auto outcome = execute(slot, std::move(action));
        if (!outcome) ADD_FAILURE() << "error " << static_cast<int>(outcome.error());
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
        return Raw(file).integer("SELECT count(*) FROM " + table);
    }
};

}  // namespace tovik::testing
