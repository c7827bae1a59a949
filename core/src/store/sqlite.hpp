// A connection to one SQLite file, with a statement cache. Not safe to share
// between threads.
#pragma once

#include "store/connection.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik::store {

class SqliteConnection final : public Connection {
  public:
    // Opens (creating when missing) the file at `path` (UTF-8), always as a file
    // of that name, for reading and writing, with foreign keys on and the busy
    // timeout given. The folder must exist.
    static std::expected<std::unique_ptr<SqliteConnection>, Failure> open(
        const std::string& path, std::chrono::milliseconds busy);

    ~SqliteConnection() override;

    const Dialect& dialect() const override { return sqlite_dialect(); }
    std::expected<void, Error> script(std::string_view sql) override;
    bool unique_violation() const override;
    bool retryable() const override { return false; }
    // A lock held past the busy timeout, a file that is no database, SQLite's
    // own text (with the system's, for a file error).
    std::string cause() const override;
    bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    // Nothing to do when SQLite already rolled back on its own (a full disk,
    // an I/O error): a ROLLBACK then fails, and its "no transaction is active"
    // would replace the first failure as the cause.
    std::expected<void, Error> rollback() override;
    // Does not wait: the file being locked by another process says nothing
    // about this connection, and the caller's statements wait for it anyway.
    bool alive() override;

    // Extended result code of the last failed call, e.g. SQLITE_CONSTRAINT_UNIQUE.
    int code() const { return sqlite3_extended_errcode(db_); }

  protected:
    std::expected<std::int64_t, Error> execute(std::string_view sql, std::span<const Value> values,
                                               const RowFn* row, Want want) override;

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

    SqliteConnection(sqlite3* db, std::chrono::milliseconds busy) : db_(db), busy_(busy) {}
    // The cached statement for `sql`, prepared on first use.
    Prepared* prepare(std::string_view sql);
    bool bind(const Prepared& p, std::span<const Value> values);
    std::expected<std::int64_t, Error> step(std::string_view sql, std::span<const Value> values,
                                            const RowFn* row, Want want);

    sqlite3* db_;
    const std::chrono::milliseconds busy_;
    std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
    int failed_ = SQLITE_OK;  // extended code of the last statement's failure
};

}  // namespace tovik::store
