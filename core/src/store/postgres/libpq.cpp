#include "store/postgres.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace tovik::store {

namespace {

// SQLSTATE codes the engine tells apart.
constexpr std::string_view unique_violation_state = "23505";
constexpr std::string_view serialization_failure_state = "40001";
constexpr std::string_view deadlock_state = "40P01";

// libpq's message without its trailing line feed, on one line.
std::string one_line(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
            int high = hex(digits[i]), low = hex(digits[i + 1]);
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
    PostgresConnection(PGconn* db, Report report) : db_(db), report_(std::move(report)) {}
    ~PostgresConnection() override { PQfinish(db_); }

    const Dialect& dialect() const override { return postgres_dialect(); }

    std::expected<void, Error> script(std::string_view sql) override {
        if (!pending_.empty()) {
            Result begun(PQexec(db_, pending_.c_str()));
            pending_.clear();
            if (!settle(begun.get())) return std::unexpected(Error::internal);
        }
        const std::string text(sql);
        Result result(PQexec(db_, text.c_str()));
        return settle(result.get());
    }

    bool unique_violation() const override { return state_ == unique_violation_state; }
    bool retryable() const override {
        return state_ == serialization_failure_state || state_ == deadlock_state;
    }
    std::string cause() const override {
        if (!message_.empty()) return message_;
        return one_line(PQerrorMessage(db_));
    }
    bool in_transaction() const override { return PQtransactionStatus(db_) != PQTRANS_IDLE; }

    bool alive() override {
        if (broken_ || PQstatus(db_) != CONNECTION_OK) return false;
        // The empty query: the cheapest round trip the protocol has.
        Result result(PQexec(db_, ""));
        return result && PQresultStatus(result.get()) == PGRES_EMPTY_QUERY;
    }

    // A transaction's first statement carries its BEGIN: one round trip
    // fewer for every transaction.
    std::expected<void, Error> begin(std::string_view text) override {
        if (in_transaction()) return std::unexpected(Error::internal);
        pending_.assign(text);
        return {};
    }
    // A transaction that never sent its BEGIN has nothing to roll back.
    std::expected<void, Error> rollback() override {
        if (!pending_.empty()) {
            pending_.clear();
            return {};
        }
        if (!execute("ROLLBACK", {}, nullptr, Want::changes))
            return std::unexpected(Error::internal);
        return {};
    }

    // The queries go out in one pipeline and their answers come back in one
    // round trip.
    std::expected<void, Error> run_all(const Batch& batch) override {
        const auto& queries = batch.queries();
        std::vector<Item> items;
        std::vector<std::int64_t> counts(queries.size());
        items.reserve(queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) {
            const auto& q = queries[i];
            const std::string* name = prepare(q.sql);
            if (!name) return std::unexpected(Error::internal);
            items.push_back({name, q.values, &q.row, q.want, &counts[i]});
        }
        if (auto done = pipeline(items); !done) return done;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (queries[i].rows)
                *queries[i].rows = static_cast<std::size_t>(counts[i]);
            else if (counts[i] != 1)
                return std::unexpected(Error::internal);
        }
        return {};
    }

  protected:
    std::expected<std::int64_t, Error> execute(std::string_view sql, std::span<const Value> values,
                                               const RowFn* row, Want want) override {
        const std::string* name = prepare(sql);
        if (!name) return std::unexpected(Error::internal);
        if (!pending_.empty()) {
            std::int64_t count = 0;
            const Item item{name, values, row, want, &count};
            if (auto done = pipeline({&item, 1}); !done) return std::unexpected(done.error());
            return count;
        }
        Params params(values);
        if (!params.valid()) return std::unexpected(Error::internal);
        Result result(PQexecPrepared(db_, name->c_str(), params.count(), params.pointers(),
                                     params.lengths(), params.formats(), 0));
        return take(result.get(), row, want);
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
        int count() const { return static_cast<int>(count_); }
        const char* const* pointers() const { return pointers_.data(); }
        const int* lengths() const { return lengths_.data(); }
        const int* formats() const { return formats_.data(); }

      private:
        static constexpr std::size_t most = 16;
        std::size_t count_;
        std::array<const char*, most> pointers_{};
        std::array<int, most> lengths_{};
        std::array<int, most> formats_{};
        std::array<std::array<char, 24>, most> numbers_{};
    };

    // What one statement's result gives, as `execute` promises it.
    std::expected<std::int64_t, Error> take(const PGresult* result, const RowFn* row, Want want) {
        if (!settle(result)) return std::unexpected(Error::internal);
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
            if (current.failed()) return std::unexpected(Error::internal);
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

    // Sends a pending BEGIN and the items in one pipeline, then reads every
    // answer up to the sync, also after a failure: the first failure is the
    // outcome.
    std::expected<void, Error> pipeline(std::span<const Item> items) {
        if (PQenterPipelineMode(db_) != 1) return lost();
        const bool begin = !pending_.empty();
        bool sent = !begin || PQsendQueryParams(db_, pending_.c_str(), 0, nullptr, nullptr, nullptr,
                                                nullptr, 0) == 1;
        pending_.clear();
        for (std::size_t i = 0; i < items.size() && sent; ++i) {
            Params params(items[i].values);
            sent =
                params.valid() &&
                PQsendQueryPrepared(db_, items[i].name->c_str(), params.count(), params.pointers(),
                                    params.lengths(), params.formats(), 0) == 1;
        }
        sent = sent && PQpipelineSync(db_) == 1;
        std::expected<void, Error> outcome;
        const std::size_t answers = items.size() + (begin ? 1 : 0);
        for (std::size_t i = 0; sent && i < answers; ++i) {
            Result result(PQgetResult(db_));
            if (!result) {
                sent = false;
                break;
            }
            if (outcome) {
                if (begin && i == 0) {
                    if (!settle(result.get())) outcome = std::unexpected(Error::internal);
                } else {
                    const Item& item = items[i - (begin ? 1 : 0)];
                    auto rows = take(result.get(), item.row, item.want);
                    if (rows)
                        *item.count = *rows;
                    else
                        outcome = std::unexpected(rows.error());
                }
            }
            while (Result(PQgetResult(db_))) {  // up to this answer's end
            }
        }
        for (bool synced = false; sent && !synced;) {
            Result result(PQgetResult(db_));
            if (!result) break;
            synced = PQresultStatus(result.get()) == PGRES_PIPELINE_SYNC;
        }
        if (PQexitPipelineMode(db_) != 1 || !sent) return lost();
        return outcome;
    }

    // The connection broke down mid-batch: it is not to be used again.
    std::expected<void, Error> lost() {
        state_.clear();
        message_ = one_line(PQerrorMessage(db_));
        broken_ = true;
        if (report_) report_("PostgreSQL: " + message_);
        return std::unexpected(Error::internal);
    }

    // The prepared statement's name for `sql`, prepared on first use.
    const std::string* prepare(std::string_view sql) {
        if (auto it = prepared_.find(std::string(sql)); it != prepared_.end()) return &it->second;
        std::string name = "s" + std::to_string(prepared_.size());
        const std::string text(sql);
        Result result(PQprepare(db_, name.c_str(), text.c_str(), 0, nullptr));
        if (!settle(result.get())) return nullptr;
        return &prepared_.emplace(text, std::move(name)).first->second;
    }

    // Keeps what the last statement's failure was; gives whether it succeeded.
    std::expected<void, Error> settle(const PGresult* result) {
        const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK ||
            status == PGRES_EMPTY_QUERY) {
            state_.clear();
            message_.clear();
            return {};
        }
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        state_ = state ? state : "";
        message_ = one_line(result ? PQresultErrorMessage(result) : PQerrorMessage(db_));
        if (message_.empty()) message_ = one_line(PQerrorMessage(db_));
        if (report_) {
            // The primary message alone: the detail may quote the values.
            const char* primary =
                result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
            report_("PostgreSQL " + (state_.empty() ? std::string("error") : state_) + ": " +
                    (primary ? one_line(primary) : one_line(PQerrorMessage(db_))));
        }
        return std::unexpected(Error::internal);
    }

    PGconn* db_;
    std::unordered_map<std::string, std::string> prepared_;
    std::string state_;    // SQLSTATE of the last failure, empty after a success
    std::string message_;  // its text
    bool broken_ = false;  // left in a state no caller can use
    const Report report_;
    std::string pending_;  // a BEGIN that goes out with the next statement
};

}  // namespace

bool postgres_available() {
    return true;
}

std::expected<std::unique_ptr<Connection>, Failure> open_postgres(const std::string& address,
                                                                  std::chrono::milliseconds busy,
                                                                  Report report) {
    if (address.find('\0') != std::string::npos)
        return std::unexpected(Failure{Error::internal, "the address holds a NUL byte"});
    // An unreachable host would otherwise hold a store thread for as long as
    // the system tries to connect; an address's own connect_timeout, listed
    // after this default, wins.
    const char* const keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* const values[] = {"10", address.c_str(), nullptr};
    PGconn* db = PQconnectdbParams(keywords, values, 1);
    if (!db) return std::unexpected(Failure{Error::internal, "out of memory"});
    auto connection = std::make_unique<PostgresConnection>(db, std::move(report));
    // Notices ("already exists, skipping") are no business of the server's
    // error stream.
    PQsetNoticeProcessor(
        db, [](void*, const char*) {}, nullptr);
    if (PQstatus(db) != CONNECTION_OK)
        return std::unexpected(Failure{Error::internal, one_line(PQerrorMessage(db))});
    if (PQsetClientEncoding(db, "UTF8") != 0)
        return std::unexpected(Failure{Error::internal, one_line(PQerrorMessage(db))});
    // A lock held elsewhere fails the statement after `busy`, as with SQLite;
    // times are the store's integers, never the server's zone.
    const std::string settings =
        "SET lock_timeout=" + std::to_string(busy.count()) + ";SET TIME ZONE 'UTC'";
    if (!connection->script(settings))
        return std::unexpected(Failure{Error::internal, connection->cause()});
    connection->opened_at = connection->used_at = Clock::now();
    return connection;
}

}  // namespace tovik::store
