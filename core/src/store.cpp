/*
 * Runs statements on SQLite connections, lends those connections out through a pool, and brings
 * the database schema up to date. A caller takes a Lease from Pool, which pairs a permit with a
 * connection; Transaction holds that lease from BEGIN until it commits or is destroyed, and
 * Lease::reset then hands the connection back through Pool::give_back. One mutex guards the idle
 * list and the opened count. migrate works on a single connection and applies each pending
 * migration in a transaction of its own.
 */
#include "store.hpp"

#include "platform/crypto.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace tovik::store {

// The view borrows SQLite's buffer, so it must be copied to outlive the row. A number is converted
// to text rather than refused; the byte count is read after that conversion so that it measures
// the UTF-8 form.
std::string_view Row::text(int column) const {
    const auto* data = sqlite3_column_text(statement_, column);
    if (!data) {
        failed_ = true;
        return {};
    }
    return {reinterpret_cast<const char*>(data),
            static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

// Checks the stored type first, because SQLite would otherwise coerce: the text '12' would read as
// 12 and NULL as 0.
std::int64_t Row::integer(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) {
        failed_ = true;
        return 0;
    }
    return sqlite3_column_int64(statement_, column);
}

// An empty blob is valid and gives a span of length zero; only another type or NULL marks the row
// failed.
Bytes Row::blob(int column) const {
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB) {
        failed_ = true;
        return {};
    }
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(statement_, column));
    return {data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const std::string& path) {
    // SQLite would take an empty name for a temporary database, and c_str() would cut a name at
    // its first NUL and open some other file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return std::unexpected(Error::internal);
    // Where SQLite reads "file:" names as URIs, a relative name that starts so
    // must still mean the file of that name.
    std::string name = path;
    if (name.starts_with("file:")) name.insert(0, "./");
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it still has to be closed.
        sqlite3_close_v2(db);
        return std::unexpected(Error::internal);
    }
    // From here the Connection owns the handle, so the early returns below close it.
    std::unique_ptr<Connection> connection(new Connection(db));
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return std::unexpected(Error::internal);
    // SQLite keeps this setting per connection, so each newly opened one has to turn it on.
    if (!connection->script("PRAGMA foreign_keys=ON")) return std::unexpected(Error::internal);
    connection->opened_at = connection->used_at = Clock::now();
    return connection;
}

// Statements are finalized first; sqlite3_close_v2 would otherwise keep the database open until
// the last of them is gone.
Connection::~Connection() {
    for (auto& [sql, p] : cache_) sqlite3_finalize(p.statement);
    sqlite3_close_v2(db_);
}

// sqlite3_exec needs a terminated string, hence the copy. It stops at the first failing statement,
// and earlier ones stay in effect unless the caller opened a transaction.
std::expected<void, Error> Connection::script(std::string_view sql) {
    std::string text(sql);
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(Error::internal);
    return {};
}

// Gives the cached statement for this exact text, compiling it on first use; null means the text
// was refused. The cache owns the statement, so callers must not finalize it.
Connection::Prepared* Connection::prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;
    Prepared p;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &p.statement, &tail);
    // Text that is empty or only a comment compiles with SQLITE_OK but yields no statement.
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
    // SQLite numbers named parameters by first appearance, so the n in $n need not be its index.
    // For "VALUES ($2,$1)" index[0] becomes 2 and index[1] becomes 1. A gap is refused: with $1
    // and $3 the count is 2 and $2 is not found.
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

// Whatever this lease holds goes back to its own pool before the other's is taken over; the self
// check keeps a lease from giving away its own connection.
Lease& Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        reset();
        pool_ = std::exchange(other.pool_, nullptr);
        permit_ = std::move(other.permit_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

// With `broken` set the connection is closed instead of being pooled. A lease without a connection
// skips the return.
void Lease::reset(bool broken) {
    // The connection goes back before the permit, so the next holder finds it.
    if (connection_) pool_->give_back(std::move(connection_), broken);
    permit_.release();
    pool_ = nullptr;
}

std::expected<Transaction, Error> Transaction::begin(Lease lease) {
    if (!lease) return std::unexpected(Error::internal);
    if (!lease->run("BEGIN")) return std::unexpected(Error::internal);
    return Transaction(std::move(lease));
}

// After a successful commit the lease is empty and nothing is left to do.
Transaction::~Transaction() {
    if (!lease_) return;
    // SQLite may already have rolled back on its own; what counts is that no
    // transaction is left open on a connection that goes back to the pool.
    (void)lease_->run("ROLLBACK");
    // If the rollback did not take, in_transaction() is still true and the connection is dropped
    // as broken.
    lease_.reset(lease_->in_transaction());
}

// A failed COMMIT keeps the lease, so the destructor still rolls back. After success the lease is
// gone, and a second call fails.
std::expected<void, Error> Transaction::commit() {
    if (!lease_ || !lease_->run("COMMIT")) return std::unexpected(Error::internal);
    lease_.reset();
    return {};
}

// gate_ reads settings_ rather than the moved-from parameter, so settings_ must be declared before
// gate_.
Pool::Pool(std::string path, Settings settings)
    : path_(std::move(path)), settings_(std::move(settings)), gate_(settings_.connections) {}

std::size_t Pool::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

// Never waits: an empty Lease means no permit is free just now, while an error means a connection
// could not be had.
std::expected<Lease, Error> Pool::try_lease() {
    Permit permit = gate_.try_acquire();
    if (!permit) return Lease{};
    return take(std::move(permit));
}

boost::asio::awaitable<std::expected<Lease, Error>> Pool::lease() {
    Permit permit = co_await gate_.acquire(settings_.wait);
    if (!permit) co_return std::unexpected(Error::internal);
    co_return take(std::move(permit));
}

// Tries idle connections from the most recently returned backwards and opens a new one when none
// is left. The mutex covers only the list itself, so probing, closing and opening do not hold up
// other callers.
std::expected<Lease, Error> Pool::take(Permit permit) {
    const auto now = settings_.clock();
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty()) break;
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        if (now - connection->used_at >= settings_.idle ||
            now - connection->opened_at >= settings_.lifetime)
            continue;  // closed here
        bool alive = false;
        // A failed probe counts as dead; the connection is closed at the end of this pass and the
        // next idle one is tried.
        if (connection->first("SELECT 1", [](const Row&) {}).value_or(false)) alive = true;
        if (alive) return Lease(this, std::move(permit), std::move(connection));
    }
    // Both times are stamped again with `now`, because open() uses Clock while the limits above
    // are measured on settings_.clock().
    auto connection = Connection::open(path_);
    if (!connection) return std::unexpected(connection.error());
    (*connection)->opened_at = (*connection)->used_at = now;
    {
        std::lock_guard lock(mutex_);
        ++opened_;
    }
    return Lease(this, std::move(permit), std::move(*connection));
}

// Returning early destroys the connection, which closes it; otherwise its idle time starts here.
void Pool::give_back(std::unique_ptr<Connection> connection, bool broken) {
    // A connection left inside a transaction would leak it into the next action.
    if (broken || connection->in_transaction()) return;
    connection->used_at = settings_.clock();
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(connection));
}

std::array<unsigned char, 48> checksum(std::string_view bytes) {
    return crypto::sha384(bytes);
}

namespace {

constexpr std::string_view create_ledger =
    "CREATE TABLE IF NOT EXISTS migrations (\n"
    "    version BIGINT PRIMARY KEY,\n"
    "    description TEXT NOT NULL,\n"
    "    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "    success BOOLEAN NOT NULL,\n"
    "    checksum BLOB NOT NULL,\n"
    "    execution_time BIGINT NOT NULL\n"
    ")";

// The script and its ledger row commit together, so a migration is either applied and recorded or
// neither. The script must therefore not end the transaction itself. The time is stored as -1
// until the commit has been measured.
std::expected<void, Error> apply(Connection& c, const Migration& m,
                                 const std::array<unsigned char, 48>& sum) {
    if (!c.run("BEGIN")) return std::unexpected(Error::internal);
    const auto start = Clock::now();
    bool ok = c.script(m.script).has_value() &&
              c.run(
                   "INSERT INTO migrations(version,description,success,checksum,execution_time) "
                   "VALUES ($1,$2,TRUE,$3,-1)",
                   m.version, m.description, Bytes(sum))
                  .has_value() &&
              c.run("COMMIT").has_value();
    if (!ok) {
        // SQLite may have rolled back by itself after some errors, and a second ROLLBACK would
        // then fail.
        if (c.in_transaction()) (void)c.run("ROLLBACK");
        return std::unexpected(Error::internal);
    }
    const std::int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // This runs after the commit: if it fails, the migration stays applied with -1 as its time,
    // and the next run skips it.
    if (!c.run("UPDATE migrations SET execution_time=$1 WHERE version=$2", elapsed, m.version))
        return std::unexpected(Error::internal);
    return {};
}

}  // namespace

// Checks the whole ledger before changing the schema, then applies what is missing in the order of
// the list. A failure stops the run but leaves earlier migrations committed, so a later run
// resumes after them.
std::expected<void, Error> migrate(Connection& c) {
    if (!c.script(create_ledger)) return std::unexpected(Error::internal);
    auto failed = c.first("SELECT 1 FROM migrations WHERE NOT success", [](const Row&) {});
    if (!failed || *failed) return std::unexpected(Error::internal);

    struct Applied {
        std::int64_t version;
        std::vector<unsigned char> checksum;
    };
    std::vector<Applied> applied;
    auto read =
        c.each("SELECT version,checksum FROM migrations ORDER BY version", [&](const Row& row) {
            // The blob is borrowed from the current row, so its bytes are copied.
            auto sum = row.blob(1);
            applied.push_back({row.integer(0), {sum.begin(), sum.end()}});
        });
    if (!read) return std::unexpected(Error::internal);

    const auto known = migrations();
    // A version this program lacks stops the run: with 1, 2 and 3 applied but only 1 and 2 known,
    // nothing is applied.
    for (const auto& a : applied) {
        if (std::none_of(known.begin(), known.end(),
                         [&](const Migration& m) { return m.version == a.version; }))
            return std::unexpected(Error::internal);
    }
    for (const auto& m : known) {
        const auto sum = checksum(m.script);
        auto it = std::find_if(applied.begin(), applied.end(),
                               [&](const Applied& a) { return a.version == m.version; });
        if (it != applied.end()) {
            // A script edited after it was applied no longer matches its recorded checksum, and
            // the run is refused.
            if (!std::equal(it->checksum.begin(), it->checksum.end(), sum.begin(), sum.end()))
                return std::unexpected(Error::internal);
            continue;
        }
        if (auto done = apply(c, m, sum); !done) return done;
    }
    return {};
}

}  // namespace tovik::store
