// One SQLite connection with a statement cache, statements with numbered
// parameters, and the rows they give. Every SQLite failure surfaces as
// Error::internal; callers that must tell a uniqueness violation apart ask the
// connection for its last result code, and opening a store says why in words
// for the operator. Not safe to share between threads: one caller uses it at a
// time (the pool sees to that).
#pragma once

#include "tovik/model.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tovik::store {

using Clock = std::chrono::steady_clock;

// A failure and its cause in words ("the file is not a database"), for the
// operator's message only: what reaches a client is `error` alone.
struct Failure {
    Error error = Error::internal;
    std::string cause;
};

// A blob parameter or column.
using Bytes = std::span<const unsigned char>;

// One result row while it is current. A column that is NULL or of the wrong
// type marks the row as failed, which the caller reports as `internal`.
class Row {
  public:
    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    std::string_view text(int column) const;
    std::int64_t integer(int column) const;
    Bytes blob(int column) const;
    bool failed() const { return failed_; }

  private:
    sqlite3_stmt* statement_;
    mutable bool failed_ = false;
};

class Connection {
  public:
    // Opens (creating when missing) the file at `path` (UTF-8), always as a file
    // of that name, for reading and writing, with foreign keys on and the busy
    // timeout given. The folder must exist.
    static std::expected<std::unique_ptr<Connection>, Failure> open(const std::string& path,
                                                                    std::chrono::milliseconds busy);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs a script of one or more statements without parameters.
    std::expected<void, Error> script(std::string_view sql);

    // Runs one statement; gives the number of rows it changed.
    template <typename... Args>
    std::expected<int, Error> run(std::string_view sql, const Args&... args);

    // Runs a query and calls `row(const Row&)` for each row; gives the row count.
    template <typename F, typename... Args>
    std::expected<std::size_t, Error> each(std::string_view sql, F&& row, const Args&... args);

    // At most one row: false when there was none. More rows are not read.
    template <typename F, typename... Args>
    std::expected<bool, Error> first(std::string_view sql, F&& row, const Args&... args);

    // Exactly one row, else `internal`.
    template <typename F, typename... Args>
    std::expected<void, Error> one(std::string_view sql, F&& row, const Args&... args);

    // Extended result code of the last failed call, e.g. SQLITE_CONSTRAINT_UNIQUE.
    int code() const { return sqlite3_extended_errcode(db_); }
    // The last failure in words: a lock held past the busy timeout, a file that
    // is no database, SQLite's own text (with the system's, for a file error).
    std::string cause() const;
    bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

    // A round trip that does not wait: the file being locked by another
    // process says nothing about this connection, and the caller's statements
    // wait for it anyway.
    bool alive();

    Clock::time_point opened_at;
    Clock::time_point used_at;

  private:
    // A cached statement and where each $N sits among its parameters.
    struct Prepared {
        sqlite3_stmt* statement = nullptr;
        int count = 0;
        std::array<int, 8> index{};
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    Connection(sqlite3* db, std::chrono::milliseconds busy) : db_(db), busy_(busy) {}
    // The cached statement for `sql`, prepared on first use.
    Prepared* prepare(std::string_view sql);

    // Resets the statement when the use ends, so it holds no lock or bound text.
    class Use {
      public:
        explicit Use(Prepared* p) : p_(p) {}
        ~Use() { sqlite3_reset(p_->statement); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        Prepared* operator->() const { return p_; }

      private:
        Prepared* p_;
    };

    template <typename... Args>
    bool bind(Prepared& p, const Args&... args);
    static int bind_one(sqlite3_stmt* s, int i, std::string_view v) {
        return sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    static int bind_one(sqlite3_stmt* s, int i, const std::string& v) {
        return bind_one(s, i, std::string_view(v));
    }
    static int bind_one(sqlite3_stmt* s, int i, const char* v) {
        return bind_one(s, i, std::string_view(v));
    }
    static int bind_one(sqlite3_stmt* s, int i, std::int64_t v) {
        return sqlite3_bind_int64(s, i, v);
    }
    static int bind_one(sqlite3_stmt* s, int i, int v) { return sqlite3_bind_int64(s, i, v); }
    static int bind_one(sqlite3_stmt* s, int i, Bytes v) {
        return sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }

    sqlite3* db_;
    const std::chrono::milliseconds busy_;
    std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
};

template <typename... Args>
bool Connection::bind(Prepared& p, const Args&... args) {
    if (static_cast<int>(sizeof...(Args)) != p.count) return false;
    int n = 0;
    bool ok = true;
    // $N takes the N-th value wherever it stands in the text.
    ((ok = ok && bind_one(p.statement, p.index[n++], args) == SQLITE_OK), ...);
    return ok;
}

template <typename... Args>
std::expected<int, Error> Connection::run(std::string_view sql, const Args&... args) {
    Prepared* p = prepare(sql);
    if (!p) return std::unexpected(Error::internal);
    Use use(p);
    if (!bind(*p, args...)) return std::unexpected(Error::internal);
    int rc;
    while ((rc = sqlite3_step(p->statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error::internal);
    return sqlite3_changes(db_);
}

template <typename F, typename... Args>
std::expected<std::size_t, Error> Connection::each(std::string_view sql, F&& row,
                                                   const Args&... args) {
    Prepared* p = prepare(sql);
    if (!p) return std::unexpected(Error::internal);
    Use use(p);
    if (!bind(*p, args...)) return std::unexpected(Error::internal);
    std::size_t rows = 0;
    int rc;
    Row current(p->statement);
    while ((rc = sqlite3_step(p->statement)) == SQLITE_ROW) {
        row(current);
        if (current.failed()) return std::unexpected(Error::internal);
        ++rows;
    }
    if (rc != SQLITE_DONE) return std::unexpected(Error::internal);
    return rows;
}

template <typename F, typename... Args>
std::expected<bool, Error> Connection::first(std::string_view sql, F&& row, const Args&... args) {
    Prepared* p = prepare(sql);
    if (!p) return std::unexpected(Error::internal);
    Use use(p);
    if (!bind(*p, args...)) return std::unexpected(Error::internal);
    int rc = sqlite3_step(p->statement);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) return std::unexpected(Error::internal);
    Row current(p->statement);
    row(current);
    if (current.failed()) return std::unexpected(Error::internal);
    return true;
}

template <typename F, typename... Args>
std::expected<void, Error> Connection::one(std::string_view sql, F&& row, const Args&... args) {
    auto found = first(sql, std::forward<F>(row), args...);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::internal);
    return {};
}

}  // namespace tovik::store
