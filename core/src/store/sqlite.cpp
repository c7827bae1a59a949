#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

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
    std::expected<void, Failure> script(std::string_view sql) override;
    bool unique_violation() const override;
    bool retryable() const override { return false; }
    bool in_transaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    // Nothing to do when SQLite already rolled back on its own (a full disk,
    // an I/O error): a ROLLBACK then fails, and its "no transaction is active"
    // would replace the first failure as the cause.
    std::expected<void, Failure> rollback() override;
    // Does not wait: the file being locked by another process says nothing
    // about this connection, and the caller's statements wait for it anyway.
    bool alive() override;

    // Extended result code of the last failed call, e.g. SQLITE_CONSTRAINT_UNIQUE.
    int code() const { return sqlite3_extended_errcode(db_); }

  protected:
    std::expected<std::int64_t, Failure> execute(std::string_view sql,
                                                 std::span<const Value> values, const RowFn* row,
                                                 Want want) override;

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
    std::expected<Prepared*, Failure> prepare(std::string_view sql);
    bool bind(const Prepared& p, std::span<const Value> values);
    std::expected<std::int64_t, Failure> step(std::string_view sql, std::span<const Value> values,
                                              const RowFn* row, Want want);
    // The last call's failure: SQLite's code and words, and the statement
    // (its placeholders, never the values bound to them) when there is one.
    Failure failure(std::string_view sql = {}) const;

    sqlite3* db_;
    const std::chrono::milliseconds busy_;
    std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
    int failed_ = SQLITE_OK;  // extended code of the last statement's failure
};

namespace {

class SqliteRow final : public Row {
  public:
    explicit SqliteRow(sqlite3_stmt* statement) : statement_(statement) {}

    std::string_view text(int column) const override {
        const auto* data = sqlite3_column_text(statement_, column);
        if (!data) {
            fail();
            return {};
        }
        return {reinterpret_cast<const char*>(data),
                static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
    }

    std::int64_t integer(int column) const override {
        if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
            fail();
            return 0;
        }
        return sqlite3_column_int64(statement_, column);
    }

    Bytes blob(int column) const override {
        if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) {
            fail();
            return {};
        }
        const auto* data =
            static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
        return {data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
    }

    int columns() const override { return sqlite3_column_count(statement_); }
    bool null(int column) const override {
        return sqlite3_column_type(statement_, column) == SQLITE_NULL;
    }

  private:
    sqlite3_stmt* statement_;
};

// Resets the statement when the use ends, so it holds no lock or bound text.
class Reset {
  public:
    explicit Reset(sqlite3_stmt* statement) : statement_(statement) {}
    ~Reset() { sqlite3_reset(statement_); }
    Reset(const Reset&) = delete;
    Reset& operator=(const Reset&) = delete;

  private:
    sqlite3_stmt* statement_;
};

}  // namespace

namespace {

// Memory statistics cost a global mutex on every allocation; nothing reads
// them. SQLite takes settings only before it starts, so this runs once, before
// the first connection; when something else in the process started SQLite
// first, the call is refused and the statistics simply stay on.
void configure() {
    static const bool done = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return sqlite3_initialize() == SQLITE_OK;
    }();
    (void)done;
}

// "5 s", "400 ms": the busy timeout as the operator set it.
std::string duration_text(std::chrono::milliseconds busy) {
    if (busy.count() % 1000 == 0) return std::to_string(busy.count() / 1000) + " s";
    return std::to_string(busy.count()) + " ms";
}

std::string path_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Why `db` failed: SQLite's words for its last result, in the operator's terms
// where they have some.
std::string describe(sqlite3* db, std::chrono::milliseconds busy) {
    const int code = sqlite3_extended_errcode(db);
    if (code == SQLITE_READONLY_DIRECTORY)
        return "permission denied (the folder cannot be written, and SQLite keeps its journal "
               "there)";
    switch (code & 0xFF) {
        case SQLITE_BUSY:
            return "locked by another process (still locked after the busy timeout of " +
                   duration_text(busy) + ")";
        case SQLITE_NOTADB:
            return "not a database (the file holds something else)";
        case SQLITE_CORRUPT:
            return "the database is damaged (" + std::string(sqlite3_errmsg(db)) + ")";
        case SQLITE_READONLY:
            return "permission denied (the file cannot be written)";
        default:
            break;
    }
    std::string text = sqlite3_errmsg(db);
    const int primary = code & 0xFF;
    if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_PERM) {
        if (int system = sqlite3_system_errno(db))
            text += ": " + std::system_category().message(system);
    }
    return text;
}

// Why the file at `path` could not be opened: its folder first, as SQLite
// only says "unable to open database file".
std::string cannot_open(sqlite3* db, const std::string& path, std::chrono::milliseconds busy) {
    if (!db) return "out of memory";
    if ((sqlite3_extended_errcode(db) & 0xFF) == SQLITE_CANTOPEN) {
        auto folder = std::filesystem::path(std::u8string(path.begin(), path.end())).parent_path();
        if (folder.empty()) folder = ".";
        std::error_code ec;
        const auto status = std::filesystem::status(folder, ec);
        if (!std::filesystem::exists(status)) {
            if (status.type() == std::filesystem::file_type::not_found)
                return "the folder " + path_text(folder) + " does not exist";
            return "the folder " + path_text(folder) + " cannot be reached: " + ec.message();
        }
        if (!std::filesystem::is_directory(status)) return path_text(folder) + " is not a folder";
        // SQLite retries a failed create as a read-only open, whose "no such
        // file" is then all the system says.
        const auto file = std::filesystem::symlink_status(
            std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
        if (file.type() == std::filesystem::file_type::not_found)
            return "cannot create the file in the folder " + path_text(folder) +
                   " (permission denied, or a read-only file system)";
    }
    return describe(db, busy);
}

}  // namespace

std::expected<std::unique_ptr<SqliteConnection>, Failure> SqliteConnection::open(
    const std::string& path, std::chrono::milliseconds busy) {
    // An empty name would be a temporary database, not a file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::unexpected(Failure{Error::internal, "no file name"});
    // SQLite reads ":memory:" as a database in memory and, where URIs are on,
    // "file:" names as URIs; a relative name that starts so must still mean the
    // file of that name.
    std::string name = path;
    if (name.starts_with(':') || name.starts_with("file:")) name.insert(0, "./");
    configure();
    // No mutex of its own: the pool hands a connection to one caller at a time.
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(name.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (db) sqlite3_extended_result_codes(db, 1);
    if (rc != SQLITE_OK) {
        Failure failure{Error::internal, cannot_open(db, path, busy)};
        sqlite3_close_v2(db);
        return std::unexpected(std::move(failure));
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(db, busy));
    // A file this user may only read is opened read-only without a word; every
    // write would then fail.
    if (sqlite3_db_readonly(db, "main") == 1)
        return std::unexpected(
            Failure{Error::internal, "permission denied (the file cannot be written)"});
    if (sqlite3_busy_timeout(db, static_cast<int>(busy.count())) != SQLITE_OK)
        return std::unexpected(Failure{Error::internal, describe(db, busy)});
    if (auto on = connection->script("PRAGMA foreign_keys=ON"); !on)
        return std::unexpected(std::move(on.error()));
    connection->opened_at = connection->used_at = Clock::now();
    return connection;
}

std::expected<void, Failure> SqliteConnection::rollback() {
    if (!in_transaction()) return {};
    return Connection::rollback();
}

Failure SqliteConnection::failure(std::string_view sql) const {
    std::string text = "SQLite " + std::to_string(code()) + ": " + describe(db_, busy_);
    if (!sql.empty()) {
        text += " in \"";
        text.append(sql.substr(0, 300));
        text += '"';
    }
    return {Error::internal, std::move(text)};
}

bool SqliteConnection::alive() {
    sqlite3_busy_timeout(db_, 0);
    const bool answered =
        first("SELECT 1", [](const Row&) {}).value_or(false) || (code() & 0xFF) == SQLITE_BUSY;
    sqlite3_busy_timeout(db_, static_cast<int>(busy_.count()));
    return answered;
}

SqliteConnection::~SqliteConnection() {
    for (auto& [sql, p] : cache_) sqlite3_finalize(p.statement);
    sqlite3_close_v2(db_);
}

// A script's failure is SQLite's words alone: its caller names the script.
std::expected<void, Failure> SqliteConnection::script(std::string_view sql) {
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Failure{Error::internal, describe(db_, busy_)});
    return {};
}

std::expected<SqliteConnection::Prepared*, Failure> SqliteConnection::prepare(
    std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
    Prepared p;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &p.statement, &tail);
    if (rc != SQLITE_OK || !p.statement) {
        sqlite3_finalize(p.statement);
        return std::unexpected(failure(sql));
    }
    auto refuse = [&](std::string_view why) {
        sqlite3_finalize(p.statement);
        return std::unexpected(Failure{
            Error::internal, std::string(why) + ": \"" + std::string(sql.substr(0, 300)) + "\""});
    };
    // One statement per text: anything after it would silently not run.
    for (; tail && tail < sql.data() + sql.size(); ++tail) {
        if (!std::strchr(" \t\r\n;", *tail)) return refuse("more than one statement");
    }
    p.count = sqlite3_bind_parameter_count(p.statement);
    if (p.count > static_cast<int>(p.index.size())) return refuse("too many parameters");
    for (int n = 1; n <= p.count; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "$%d", n);
        p.index[n - 1] = sqlite3_bind_parameter_index(p.statement, name);
        if (p.index[n - 1] == 0) return refuse("parameters other than $1..$N");
    }
    return &cache_.emplace(std::string(sql), p).first->second;
}

bool SqliteConnection::unique_violation() const {
    return failed_ == SQLITE_CONSTRAINT_UNIQUE || failed_ == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool SqliteConnection::bind(const Prepared& p, std::span<const Value> values) {
    if (static_cast<int>(values.size()) != p.count) return false;
    // $N takes the N-th value wherever it stands in the text.
    for (int n = 0; n < p.count; ++n) {
        const Value& v = values[n];
        const int i = p.index[n];
        int rc = SQLITE_OK;
        switch (v.kind) {
            case Value::Kind::text:
                rc = sqlite3_bind_text(p.statement, i, v.text.data(),
                                       static_cast<int>(v.text.size()), SQLITE_STATIC);
                break;
            case Value::Kind::integer:
                rc = sqlite3_bind_int64(p.statement, i, v.integer);
                break;
            case Value::Kind::bytes:
                rc = sqlite3_bind_blob(p.statement, i, v.bytes.data(),
                                       static_cast<int>(v.bytes.size()), SQLITE_STATIC);
                break;
        }
        if (rc != SQLITE_OK) return false;
    }
    return true;
}

std::expected<std::int64_t, Failure> SqliteConnection::execute(std::string_view sql,
                                                               std::span<const Value> values,
                                                               const RowFn* row, Want want) {
    auto done = step(sql, values, row, want);
    failed_ = done ? SQLITE_OK : code();
    return done;
}

std::expected<std::int64_t, Failure> SqliteConnection::step(std::string_view sql,
                                                            std::span<const Value> values,
                                                            const RowFn* row, Want want) {
    auto prepared = prepare(sql);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    Prepared* p = *prepared;
    Reset reset(p->statement);
    if (static_cast<int>(values.size()) != p->count)
        return std::unexpected(Failure{
            Error::internal, std::to_string(values.size()) + " values for the parameters of \"" +
                                 std::string(sql.substr(0, 300)) + "\""});
    if (!bind(*p, values)) return std::unexpected(failure(sql));
    std::int64_t rows = 0;
    int rc;
    SqliteRow current(p->statement);
    while ((rc = sqlite3_step(p->statement)) == SQLITE_ROW) {
        if (!row) continue;
        (*row)(current);
        if (current.failed())
            return std::unexpected(Failure{
                Error::internal,
                "a column NULL or of another type in \"" + std::string(sql.substr(0, 300)) + "\""});
        ++rows;
        if (want == Want::first) return rows;
    }
    if (rc != SQLITE_DONE) return std::unexpected(failure(sql));
    if (want == Want::changes) return sqlite3_changes(db_);
    return rows;
}

std::expected<std::unique_ptr<Connection>, Failure> open_sqlite(const std::string& path,
                                                                std::chrono::milliseconds busy) {
    auto opened = SqliteConnection::open(path, busy);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return std::move(*opened);
}

}  // namespace tovik::store
