#include "store/postgres.hpp"
#include "tovik/text.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik::store {

namespace {

// SQLSTATE codes the engine tells apart.
constexpr std::string_view unique_violation_state = "23505";
constexpr std::string_view serialization_failure_state = "40001";
constexpr std::string_view deadlock_state = "40P01";

// libpq's message (none at all, at worst) on one line.
std::string message_line(const char* message) {
    return tovik::one_line(message ? message : "");
}

// A write's statement may run this much past the write's bound before its
// statement_timeout is set anew: setting it costs a statement.
constexpr auto lock_slack = std::chrono::milliseconds(25);

constexpr std::string_view timed_out_text =
    "no answer from the server before the caller's deadline";

// Waits until the socket can be read (or written, with `write`), or
// `deadline` passes: false then, or when the socket fails.
bool wait_socket(PGconn* db, bool write, Clock::time_point deadline) {
    const int fd = PQsocket(db);
    if (fd < 0) return false;
    pollfd watched{fd, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
    for (;;) {
        int timeout = -1;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        const int ready = poll(&watched, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// Columns come as text: integers in decimal, byte strings as "\x" and hex.
class PostgresRow final : public Row {
  public:
    PostgresRow(const PGresult* result, int row) : result_(result), row_(row) {}

    std::string_view text(int column) const override {
        if (!present(column)) return {};
        return {PQgetvalue(result_, row_, column),
                static_cast<std::size_t>(PQgetlength(result_, row_, column))};
    }

    std::int64_t integer(int column) const override {
        auto digits = text(column);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) fail();
        return value;
    }

    Bytes blob(int column) const override {
        if (!present(column)) return {};
        if (PQftype(result_, column) != bytea_type) {
            fail();
            return {};
        }
        auto digits = text(column);
        if (!digits.starts_with("\\x") || digits.size() % 2 != 0) {
            fail();
            return {};
        }
        bytes_.clear();
        for (std::size_t i = 2; i < digits.size(); i += 2) {
            int high = hex_digit(digits[i]), low = hex_digit(digits[i + 1]);
            if (high < 0 || low < 0) {
                fail();
                return {};
            }
            bytes_.push_back(static_cast<unsigned char>(high * 16 + low));
        }
        return bytes_;
    }

    int columns() const override { return PQnfields(result_); }
    bool null(int column) const override { return PQgetisnull(result_, row_, column) != 0; }

    void at(int row) { row_ = row; }

  private:
    static constexpr Oid bytea_type = 17;

    bool present(int column) const {
        if (column < 0 || column >= PQnfields(result_) || PQgetisnull(result_, row_, column)) {
            fail();
            return false;
        }
        return true;
    }

    const PGresult* result_;
    int row_;
    mutable std::vector<unsigned char> bytes_;
};

class PostgresConnection final : public Connection {
  public:
    PostgresConnection(PGconn* db, std::chrono::milliseconds busy) : db_(db), busy_(busy) {}
    ~PostgresConnection() override { PQfinish(db_); }

    const Dialect& dialect() const override { return postgres_dialect(); }

    std::expected<void, Failure> script(std::string_view sql) override {
        bound_locks();
        for (std::string* prefix : {&pending_, &relock_}) {
            if (prefix->empty()) continue;
            const std::string text = std::exchange(*prefix, {});
            auto done = simple(text.c_str());
            if (!done) return lost();
            if (auto settled = settle(done->get()); !settled) return settled;
        }
        const std::string text(sql);
        auto result = simple(text.c_str());
        if (!result) return lost();
        return settle(result->get());
    }

    bool unique_violation() const override { return state_ == unique_violation_state; }
    bool retryable() const override {
        return state_ == serialization_failure_state || state_ == deadlock_state;
    }
    // A read-only transaction whose COMMIT is on its way is over.
    bool in_transaction() const override {
        return !commit_unread_ && PQtransactionStatus(db_) != PQTRANS_IDLE;
    }
    bool broken() const override { return broken_ || PQstatus(db_) != CONNECTION_OK; }
    bool lost_unused() const override { return lost_unused_; }

    bool alive() override {
        if (broken()) return false;
        // The empty query: the cheapest round trip the protocol has.
        auto result = simple("");
        return result && PQresultStatus(result->get()) == PGRES_EMPTY_QUERY;
    }

    // A transaction's first statement carries its BEGIN: one round trip
    // fewer for every transaction. A write's statements end, all together,
    // after the busy timeout or at the bound the caller set, whichever is
    // first: lock_timeout alone counts each lock anew.
    std::expected<void, Failure> begin(Access access) override {
        if (in_transaction() || !pending_.empty())
            return std::unexpected(Failure{Error::internal, "a transaction is already open"});
        reading_ = access == Access::read;
        pending_.assign(postgres_dialect().begin(access));
        locks_end_ = Clock::time_point::max();
        if (access == Access::write) locks_end_ = std::min(locks_until, Clock::now() + busy_);
        locks_until = Clock::time_point::max();
        bounded_until_ = Clock::time_point::max();
        return {};
    }
    // A read-only transaction has nothing to make durable: its COMMIT goes
    // out now, and its answer is read before the connection's next statement,
    // which saves the caller a round trip.
    std::expected<void, Failure> commit() override {
        if (!reading_ || !relock_.empty()) return Connection::commit();
        if (!pending_.empty()) {
            pending_.clear();
            return {};
        }
        if (!sending() || PQsendQuery(db_, "COMMIT") != 1) return lost();
        for (int flushed; (flushed = PQflush(db_)) != 0;) {
            if (flushed < 0 || !wait_socket(db_, true, deadline)) return lost();
            if (PQconsumeInput(db_) != 1) return lost();
        }
        commit_unread_ = true;
        return {};
    }

    // A transaction that never sent its BEGIN has nothing to roll back.
    std::expected<void, Failure> rollback() override {
        relock_.clear();
        if (!pending_.empty()) {
            pending_.clear();
            return {};
        }
        if (broken()) return lost();
        if (auto done = execute("ROLLBACK", {}, nullptr, Want::changes); !done)
            return std::unexpected(std::move(done.error()));
        return {};
    }

    // The queries go out in one pipeline and their answers come back in one
    // round trip.
    std::expected<void, Failure> run_all(const Batch& batch) override {
        bound_locks();
        const auto& queries = batch.queries();
        std::vector<Item> items;
        std::vector<std::int64_t> counts(queries.size());
        items.reserve(queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const auto& q = queries[i];
            auto name = prepare(q.sql);
            if (!name) return std::unexpected(std::move(name.error()));
            items.push_back({*name, q.values, &q.row, q.want, &counts[i]});
        }
        if (auto done = pipeline(items); !done) return done;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (queries[i].rows)
                *queries[i].rows = static_cast<std::size_t>(counts[i]);
            else if (counts[i] != 1)
                return std::unexpected(no_row(queries[i].sql));
        }
        return {};
    }

  protected:
    std::expected<std::int64_t, Failure> execute(std::string_view sql,
                                                 std::span<const Value> values, const RowFn* row,
                                                 Want want) override {
        auto prepared = prepare(sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        const std::string* name = *prepared;
        if (sql != "COMMIT" && sql != "ROLLBACK") bound_locks();
        if (!pending_.empty() || !relock_.empty()) {
            std::int64_t count = 0;
            const Item item{name, values, row, want, &count};
            if (auto done = pipeline({&item, 1}); !done)
                return std::unexpected(std::move(done.error()));
            return count;
        }
        Params params(values);
        if (!params.valid()) return std::unexpected(too_many_values());
        if (!sending() || PQsendQueryPrepared(db_, name->c_str(), params.count(), params.pointers(),
                                              params.lengths(), params.formats(), 0) != 1)
            return lost();
        auto result = collect();
        if (!result) return lost();
        return take(result->get(), row, want);
    }

  private:
    // A statement's values as libpq takes them. Text goes as it is, in binary
    // form (which for text is its bytes), so nothing is copied; integers in
    // decimal; bytes in binary.
    class Params {
      public:
        explicit Params(std::span<const Value> values) : count_(values.size()) {
            if (count_ > most) return;
            for (std::size_t i = 0; i < count_; ++i) {
                const Value& v = values[i];
                switch (v.kind) {
                    case Value::Kind::text:
                        pointers_[i] = v.text.data() ? v.text.data() : "";
                        lengths_[i] = static_cast<int>(v.text.size());
                        formats_[i] = 1;
                        break;
                    case Value::Kind::integer: {
                        auto [end, ec] =
                            std::to_chars(numbers_[i].data(),
                                          numbers_[i].data() + numbers_[i].size() - 1, v.integer);
                        *end = '\0';
                        pointers_[i] = numbers_[i].data();
                        break;
                    }
                    case Value::Kind::bytes:
                        pointers_[i] = reinterpret_cast<const char*>(v.bytes.data());
                        lengths_[i] = static_cast<int>(v.bytes.size());
                        formats_[i] = 1;
                        break;
                }
            }
        }
        bool valid() const { return count_ <= most; }
        static constexpr std::size_t most = 16;
        int count() const { return static_cast<int>(count_); }
        const char* const* pointers() const { return pointers_.data(); }
        const int* lengths() const { return lengths_.data(); }
        const int* formats() const { return formats_.data(); }

      private:
        std::size_t count_;
        std::array<const char*, most> pointers_{};
        std::array<int, most> lengths_{};
        std::array<int, most> formats_{};
        std::array<std::array<char, 24>, most> numbers_{};
    };

    // What one statement's result gives, as `execute` promises it.
    std::expected<std::int64_t, Failure> take(const PGresult* result, const RowFn* row, Want want) {
        if (auto settled = settle(result); !settled)
            return std::unexpected(std::move(settled.error()));
        if (want == Want::changes) {
            const char* changed = PQcmdTuples(const_cast<PGresult*>(result));
            std::int64_t count = 0;
            if (changed && *changed)
                std::from_chars(changed, changed + std::strlen(changed), count);
            return count;
        }
        const int rows = PQntuples(result);
        const int wanted = want == Want::first ? std::min(rows, 1) : rows;
        PostgresRow current(result, 0);
        for (int r = 0; r < wanted; ++r) {
            current.at(r);
            (*row)(current);
            if (current.failed())
                return std::unexpected(
                    Failure{Error::internal, "PostgreSQL: a column NULL or of another type"});
        }
        return wanted;
    }

    // A prepared statement of a pipeline and where its count goes.
    struct Item {
        const std::string* name;
        std::span<const Value> values;
        const RowFn* row;
        Want want;
        std::int64_t* count;
    };

    // Sends a pending BEGIN, a new lock bound and the items in one pipeline,
    // then reads every answer up to the sync, also after a failure: the first
    // failure is the outcome.
    std::expected<void, Failure> pipeline(std::span<const Item> items) {
        // A BEGIN is one of a few texts: prepared once, it is not parsed again
        // at every transaction. A lock bound differs every time.
        const std::string* begin = nullptr;
        if (!pending_.empty()) {
            auto name = prepare(pending_);
            if (!name) return std::unexpected(std::move(name.error()));
            begin = *name;
        }
        if (!sending() || PQenterPipelineMode(db_) != 1) return lost();
        std::size_t prefixes = 0;
        bool sent = true;
        if (begin) {
            sent = PQsendQueryPrepared(db_, begin->c_str(), 0, nullptr, nullptr, nullptr, 0) == 1;
            pending_.clear();
            ++prefixes;
        }
        if (!relock_.empty()) {
            sent = sent && PQsendQueryParams(db_, relock_.c_str(), 0, nullptr, nullptr, nullptr,
                                             nullptr, 0) == 1;
            relock_.clear();
            ++prefixes;
        }
        for (std::size_t i = 0; i < items.size() && sent; ++i) {
            Params params(items[i].values);
            sent =
                params.valid() &&
                PQsendQueryPrepared(db_, items[i].name->c_str(), params.count(), params.pointers(),
                                    params.lengths(), params.formats(), 0) == 1;
        }
        sent = sent && PQpipelineSync(db_) == 1;
        std::expected<void, Failure> outcome;
        const std::size_t answers = items.size() + prefixes;
        for (std::size_t i = 0; sent && i < answers; ++i) {
            Result result;
            if (!(sent = next(result)) || !result) {
                sent = false;
                break;
            }
            if (outcome) {
                if (i < prefixes) {
                    if (auto settled = settle(result.get()); !settled) outcome = settled;
                } else {
                    const Item& item = items[i - prefixes];
                    auto rows = take(result.get(), item.row, item.want);
                    if (rows)
                        *item.count = *rows;
                    else
                        outcome = std::unexpected(std::move(rows.error()));
                }
            }
            for (Result rest; (sent = next(rest)) && rest;) {  // up to this answer's end
            }
        }
        for (bool synced = false; sent && !synced;) {
            Result result;
            if (!(sent = next(result)) || !result) break;
            synced = PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC;
        }
        if (!sent || PQexitPipelineMode(db_) != 1) return lost();
        return outcome;
    }

    // Before a statement of a write: unless the statement_timeout in force
    // already ends it by the write's bound, a new one goes out with it.
    void bound_locks() {
        if (locks_end_ == Clock::time_point::max() || (pending_.empty() && !in_transaction()))
            return;
        const auto now = Clock::now();
        if (bounded_until_ != Clock::time_point::max() &&
            now + (bounded_until_ - bounded_at_) <= locks_end_ + lock_slack)
            return;
        const auto left = std::max(std::chrono::ceil<std::chrono::milliseconds>(locks_end_ - now),
                                   std::chrono::milliseconds(1));
        bounded_at_ = now;
        bounded_until_ = now + left;
        relock_ = "SET LOCAL statement_timeout=" + std::to_string(left.count());
    }

    // Whether a statement may go out; notes whether it is the loan's first.
    bool sending() {
        first_ = unused;
        unused = false;
        return !broken_ && drained();
    }

    // Reads the answer to a COMMIT sent without waiting for it, if any.
    bool drained() {
        if (!commit_unread_) return true;
        commit_unread_ = false;
        auto result = collect();
        return result && settle(result->get());
    }

    // Waits until libpq holds a whole answer (having sent all it had to), or
    // the deadline passes: false then, and the connection is lost.
    bool ready() {
        for (;;) {
            const int flushed = PQflush(db_);
            if (flushed < 0) return false;
            if (flushed == 0 && !PQisBusy(db_)) return true;
            if (!wait_socket(db_, flushed == 1, deadline)) {
                timed_out_ = Clock::now() >= deadline;
                return false;
            }
            if (PQconsumeInput(db_) != 1) return false;
        }
    }

    // The next result, or null after the last; false when the connection was
    // lost on the way (`lost` then says why).
    bool next(Result& result) {
        result.reset();
        if (!ready()) return false;
        result.reset(PQgetResult(db_));
        return true;
    }

    // Every result of what was just sent: the first failure among them, else
    // the last. Empty when the connection was lost (`lost` then says why).
    std::optional<Result> collect() {
        Result kept;
        for (;;) {
            Result result;
            if (!next(result)) {
                lost();
                return std::nullopt;
            }
            if (!result) break;
            const auto status = PQresultStatus(result.get());
            const bool failed = status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE;
            if (!kept || (failed && PQresultStatus(kept.get()) != PGRES_FATAL_ERROR))
                kept = std::move(result);
        }
        if (!kept) {
            lost();
            return std::nullopt;
        }
        return kept;
    }

    // A text of one or more statements without parameters, and its result.
    std::optional<Result> simple(const char* text) {
        if (!sending() || PQsendQuery(db_, text) != 1) {
            lost();
            return std::nullopt;
        }
        return collect();
    }

    // The connection broke down mid-batch: it is not to be used again. Its
    // failure, then and at every later use, is why it broke down.
    std::unexpected<Failure> lost() {
        if (!broken_) {
            state_.clear();
            message_ = timed_out_ ? std::string(timed_out_text) : message_line(PQerrorMessage(db_));
            if (message_.empty()) message_ = "the connection broke down";
            broken_ = true;
            lost_unused_ = first_;
        }
        return std::unexpected(Failure{Error::internal, "PostgreSQL: " + message_});
    }

    static Failure too_many_values() {
        return {Error::internal,
                "more than " + std::to_string(Params::most) + " values for one statement"};
    }

    // The prepared statement's name for `sql`, prepared on first use.
    std::expected<const std::string*, Failure> prepare(std::string_view sql) {
        if (auto it = prepared_.find(sql); it != prepared_.end()) return &it->second;
        std::string name = "s" + std::to_string(prepared_.size());
        const std::string text(sql);
        if (!sending() || PQsendPrepare(db_, name.c_str(), text.c_str(), 0, nullptr) != 1)
            return lost();
        auto result = collect();
        if (!result) return lost();
        if (auto settled = settle(result->get()); !settled)
            return std::unexpected(std::move(settled.error()));
        return &prepared_.emplace(text, std::move(name)).first->second;
    }

    // Keeps which failure the last statement met (its SQLSTATE); the failure
    // says it in the database's primary message alone, as the detail may
    // quote the values.
    std::expected<void, Failure> settle(const PGresult* result) {
        const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_EMPTY_QUERY) {
            state_.clear();
            return {};
        }
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        state_ = state ? state : "";
        const char* primary =
            result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string words = primary ? message_line(primary) : message_line(PQerrorMessage(db_));
        if (words.empty()) words = "the statement failed";
        return std::unexpected(Failure{
            Error::internal,
            "PostgreSQL " + (state_.empty() ? std::string("error") : state_) + ": " + words});
    }

    PGconn* db_;
    const std::chrono::milliseconds busy_;
    // Looked up by the statement's text as it comes, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
    std::string state_;           // SQLSTATE of the last failure, empty after a success
    std::string message_;         // why the connection broke down
    bool broken_ = false;         // left in a state no caller can use
    bool timed_out_ = false;      // because the deadline passed
    bool first_ = false;          // the statement under way is the loan's first
    bool lost_unused_ = false;    // broke down on the loan's first statement
    bool reading_ = false;        // the transaction is read-only
    bool commit_unread_ = false;  // its COMMIT was sent, the answer not yet read
    std::string pending_;         // a BEGIN that goes out with the next statement
    std::string relock_;          // a new lock bound that goes out with it
    // A write's statements end by `locks_end_`; the statement_timeout in
    // force was set at `bounded_at_` to end a statement begun then by
    // `bounded_until_` (none yet: max).
    Clock::time_point locks_end_ = Clock::time_point::max();
    Clock::time_point bounded_at_;
    Clock::time_point bounded_until_ = Clock::time_point::max();
};

}  // namespace

bool postgres_available() {
    return true;
}

std::expected<std::unique_ptr<Connection>, Failure> open_postgres(const std::string& address,
                                                                  std::chrono::milliseconds busy,
                                                                  Clock::time_point deadline) {
    if (address.find('\0') != std::string::npos)
        return std::unexpected(Failure{Error::internal, "the address holds a NUL byte"});
    // An unreachable host would otherwise hold a store thread for as long as
    // the system tries to connect; a peer that stops answering on an idle
    // connection is found by the keepalives. The address's own values, listed
    // after these defaults, win; the encoding, listed after it, is ours.
    const char* const keywords[] = {"connect_timeout",
                                    "keepalives",
                                    "keepalives_idle",
                                    "keepalives_interval",
                                    "keepalives_count",
                                    "tcp_user_timeout",
                                    "dbname",
                                    "client_encoding",
                                    nullptr};
    const char* const values[] = {"10",   "1",    "15", "5", "3", "30000", address.c_str(),
                                  "UTF8", nullptr};
    PGconn* db = nullptr;
    if (deadline == Clock::time_point::max()) {
        db = PQconnectdbParams(keywords, values, 1);
    } else {
        // Step by step, so that the caller's deadline bounds it.
        db = PQconnectStartParams(keywords, values, 1);
        for (auto state = PGRES_POLLING_WRITING; db && PQstatus(db) != CONNECTION_BAD;) {
            if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) break;
            if (!wait_socket(db, state == PGRES_POLLING_WRITING, deadline)) {
                PQfinish(db);
                return std::unexpected(Failure{Error::internal, std::string(timed_out_text)});
            }
            state = PQconnectPoll(db);
        }
    }
    if (!db) return std::unexpected(Failure{Error::internal, "out of memory"});
    auto connection = std::make_unique<PostgresConnection>(db, busy);
    // Notices ("already exists, skipping") are no business of the server's
    // error stream.
    PQsetNoticeProcessor(
        db, [](void*, const char*) {}, nullptr);
    if (PQstatus(db) != CONNECTION_OK)
        return std::unexpected(Failure{Error::internal, message_line(PQerrorMessage(db))});
    // Every wait for an answer is then one that the deadline can end.
    if (PQsetnonblocking(db, 1) != 0)
        return std::unexpected(Failure{Error::internal, message_line(PQerrorMessage(db))});
    connection->deadline = deadline;
    // A lock held elsewhere fails the statement after `busy`, as with SQLite;
    // times are the store's integers, never the server's zone. Every
    // statement of the engine reads or writes a few rows by key, and on a
    // small store the planner would rather scan the tables whole and hash
    // them at every run (the view's workspaces: 8.7 us of the database's time
    // against 3.1 us through the indexes). A table that only a whole scan can
    // read (a copy) is still scanned.
    const std::string settings = "SET lock_timeout=" + std::to_string(busy.count()) +
                                 ";SET TIME ZONE 'UTC';SET enable_seqscan=off";
    if (auto set = connection->script(settings); !set)
        return std::unexpected(std::move(set.error()));
    connection->opened_at = connection->used_at = Clock::now();
    connection->deadline = Clock::time_point::max();
    return connection;
}

}  // namespace tovik::store
