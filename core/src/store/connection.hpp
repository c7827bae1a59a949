// One connection to a store, of whichever kind (SQLite, PostgreSQL): statements
// with numbered parameters and the rows they give. Every failure surfaces as a
// Failure of Error::internal whose cause, filled in where the statement failed,
// says why in the store's words for the operator; callers that must tell a
// uniqueness violation apart ask the connection about its last statement. Not
// safe to share between threads: one caller uses it at a time (the pool sees
// to that).
#pragma once

#include "store/dialect.hpp"
#include "tovik/model.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::store {

using Clock = std::chrono::steady_clock;

// A blob parameter or column.
using Bytes = std::span<const unsigned char>;

// One bound parameter, borrowed from the caller for the statement's run.
struct Value {
    enum class Kind { text, integer, bytes } kind;
    std::string_view text;
    std::int64_t integer = 0;
    Bytes bytes;

    Value(std::string_view v) : kind(Kind::text), text(v) {}
    Value(const std::string& v) : Value(std::string_view(v)) {}
    Value(const char* v) : Value(std::string_view(v)) {}
    Value(std::int64_t v) : kind(Kind::integer), integer(v) {}
    Value(int v) : Value(static_cast<std::int64_t>(v)) {}
    Value(Bytes v) : kind(Kind::bytes), bytes(v) {}
};

// One result row while it is current. A column that is NULL or of the wrong
// type marks the row as failed, which the caller reports as `internal`.
class Row {
  public:
    virtual std::string_view text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;
    virtual Bytes blob(int column) const = 0;
    virtual int columns() const = 0;
    virtual bool null(int column) const = 0;
    bool failed() const { return failed_; }

  protected:
    ~Row() = default;
    void fail() const { failed_ = true; }

  private:
    mutable bool failed_ = false;
};

// A borrowed callable of one row, without allocating.
class RowFn {
  public:
    template <typename F>
    explicit RowFn(F& f)
        : context_(&f), call_([](void* c, const Row& row) { (*static_cast<F*>(c))(row); }) {}
    void operator()(const Row& row) const { call_(context_, row); }

  private:
    void* context_;
    void (*call_)(void*, const Row&);
};

// What a statement gives.
enum class Want {
    changes,  // the rows changed
    rows,     // every row, to the row callable; their count
    first,    // the first row alone; 0 or 1
};

// Queries whose texts and values do not depend on each other's answers,
// handed to a connection at once: a store that can sends them together and
// waits for the answers once. Values and row callables are borrowed until the
// batch has run.
class Batch {
  public:
    // Each of these rows goes to `row(const Row&)`; `rows` counts them.
    template <typename F, typename... Args>
    Batch& each(std::size_t& rows, std::string_view sql, F& row, const Args&... args) {
        add(&rows, sql, Want::rows, RowFn(row), {Value(args)...});
        return *this;
    }
    // Exactly one row, else the batch fails with `internal`.
    template <typename F, typename... Args>
    Batch& one(std::string_view sql, F& row, const Args&... args) {
        add(nullptr, sql, Want::first, RowFn(row), {Value(args)...});
        return *this;
    }

    struct Query {
        std::string_view sql;
        std::vector<Value> values;
        Want want;
        RowFn row;
        std::size_t* rows;  // null: exactly one row
    };
    const std::vector<Query>& queries() const { return queries_; }

  private:
    void add(std::size_t* rows, std::string_view sql, Want want, RowFn row,
             std::initializer_list<Value> values) {
        queries_.push_back({sql, std::vector<Value>(values), want, row, rows});
    }
    std::vector<Query> queries_;
};

class Connection {
  public:
    virtual ~Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // How this kind of store does what stores do differently.
    virtual const Dialect& dialect() const = 0;

    // Runs a script of one or more statements without parameters.
    virtual std::expected<void, Failure> script(std::string_view sql) = 0;

    // Runs one statement; gives the number of rows it changed.
    template <typename... Args>
    std::expected<std::int64_t, Failure> run(std::string_view sql, const Args&... args) {
        const std::array<Value, sizeof...(Args)> values{Value(args)...};
        return execute(sql, values, nullptr, Want::changes);
    }

    // Runs a query and calls `row(const Row&)` for each row; gives the row count.
    template <typename F, typename... Args>
    std::expected<std::size_t, Failure> each(std::string_view sql, F&& row, const Args&... args) {
        const std::array<Value, sizeof...(Args)> values{Value(args)...};
        RowFn fn(row);
        auto rows = execute(sql, values, &fn, Want::rows);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return static_cast<std::size_t>(*rows);
    }

    // At most one row: false when there was none. More rows are not read.
    template <typename F, typename... Args>
    std::expected<bool, Failure> first(std::string_view sql, F&& row, const Args&... args) {
        const std::array<Value, sizeof...(Args)> values{Value(args)...};
        RowFn fn(row);
        auto rows = execute(sql, values, &fn, Want::first);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return *rows > 0;
    }

    // Exactly one row, else `internal`.
    template <typename F, typename... Args>
    std::expected<void, Failure> one(std::string_view sql, F&& row, const Args&... args) {
        auto found = first(sql, std::forward<F>(row), args...);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::unexpected(no_row(sql));
        return {};
    }

    // Whether the last statement failed on a uniqueness rule (a primary key
    // or a unique index).
    virtual bool unique_violation() const = 0;
    // Whether the last statement failed only because of a concurrent
    // transaction (a deadlock broken by the database), so that the whole
    // transaction may be run again.
    virtual bool retryable() const = 0;
    virtual bool in_transaction() const = 0;

    // A round trip that tells a live connection from a dead one.
    virtual bool alive() = 0;
    // Whether the connection broke down and is not to be used again.
    virtual bool broken() const { return false; }
    // Whether it broke down on the first statement of its current loan, so
    // that nothing was written through it: the work may run again elsewhere.
    virtual bool lost_unused() const { return false; }

    Clock::time_point opened_at;
    Clock::time_point used_at;
    // When the current caller's time is up: a store that waits on a server
    // gives up on a statement then, and the connection with it.
    Clock::time_point deadline = Clock::time_point::max();
    // Set when lent; cleared by the first statement sent.
    bool unused = true;
    // The transaction begun next ends its lock waits, all of them together,
    // by then at the latest (where the store has locks of rows).
    Clock::time_point locks_until = Clock::time_point::max();

    // A transaction's three steps, which store::Transaction takes: begins one
    // for `access` as the dialect says; a store may send it with the next
    // statement, whose failure then says it failed.
    virtual std::expected<void, Failure> begin(Access access);
    // Ends the transaction without its changes.
    virtual std::expected<void, Failure> rollback();
    // Ends it with them.
    virtual std::expected<void, Failure> commit();

    // Runs every query of `batch`, in order; the first failure ends it.
    virtual std::expected<void, Failure> run_all(const Batch& batch);

    // A query that was to give a row gave none.
    static Failure no_row(std::string_view sql);

  protected:
    Connection() = default;

    // `row` is null exactly when `want` is `changes`. A row the callable marks
    // failed ends the statement with `internal`.
    virtual std::expected<std::int64_t, Failure> execute(std::string_view sql,
                                                         std::span<const Value> values,
                                                         const RowFn* row, Want want) = 0;
};

// Opens a connection for a pool: the first one at start-up, the later ones
// when the pool needs them, giving up by `deadline` where the store can.
using Opener =
    std::function<std::expected<std::unique_ptr<Connection>, Failure>(Clock::time_point deadline)>;

}  // namespace tovik::store
