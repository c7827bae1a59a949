#include "store/connection.hpp"

#include <cstdio>
#include <cstring>

namespace tovik::store {

std::string_view Row::text(int column) const {
    const auto* data = sqlite3_column_text(statement_, column);
    if (!data) {
        failed_ = true;
        return {};
    }
    return {reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::int64_t Row::integer(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
        failed_ = true;
        return 0;
    }
    return sqlite3_column_int64(statement_, column);
}

Bytes Row::blob(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) {
        failed_ = true;
        return {};
    }
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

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

}  // namespace

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& path,
                                                                   std::chrono::milliseconds busy) {
    // An empty name would be a temporary database, not a file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::unexpected(Error::internal);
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
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return std::unexpected(Error::internal);
    }
    std::unique_ptr<Connection> connection(new Connection(db));
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, static_cast<int>(busy.count())) != SQLITE_OK)
        return std::unexpected(Error::internal);
    if (!connection->script("PRAGMA foreign_keys=ON")) return std::unexpected(Error::internal);
    connection->opened_at = connection->used_at = Clock::now();
    return connection;
}

Connection::~Connection() {
    for (auto& [sql, p] : cache_) sqlite3_finalize(p.statement);
    sqlite3_close_v2(db_);
}

std::expected<void, Error> Connection::script(std::string_view sql) {
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Error::internal);
    return {};
}

Connection::Prepared* Connection::prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
    Prepared p;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &p.statement, &tail);
    if (rc != SQLITE_OK || !p.statement) {
        sqlite3_finalize(p.statement);
        return nullptr;
    }
    // One statement per text: anything after it would silently not run.
    for (; tail && tail < sql.data() + sql.size(); ++tail) {
        if (!std::strchr(" \t\r\n;", *tail)) {
            sqlite3_finalize(p.statement);
            return nullptr;
        }
    }
    p.count = sqlite3_bind_parameter_count(p.statement);
    if (p.count > static_cast<int>(p.index.size())) {
        sqlite3_finalize(p.statement);
        return nullptr;
    }
    for (int n = 1; n <= p.count; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "$%d", n);
        p.index[n - 1] = sqlite3_bind_parameter_index(p.statement, name);
        if (p.index[n - 1] == 0) {  // parameters other than $1..$N
            sqlite3_finalize(p.statement);
            return nullptr;
        }
    }
    return &cache_.emplace(std::string(sql), p).first->second;
}

}  // namespace tovik::store
