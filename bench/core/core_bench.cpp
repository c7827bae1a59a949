// The engine against the same work done by hand with the SQLite C API, on the
// same store file: `current` for a signed-in session, and `login`.
#include "tovik/auth.hpp"
#include "tovik/core.hpp"
#include "view_tree.hpp"

#include <argon2.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tovik;

namespace {

// Registration and both login paths share this constant, so the hash the engine stores verifies on
// the raw side too.
const std::string password = "correct horse battery staple";

// Owns a temporary store with one registered account. It has to stay at one address, because the
// clock given to the core captures `this` to read `ahead`.
struct Fixture {
    std::filesystem::path folder;
    std::filesystem::path file;
    // Seconds the throttle's clock runs ahead: its window is not what is measured.
    std::int64_t ahead = 0;
    std::optional<Core> core;
    // The session token the engine works with; `paired` digests it to find the same session row
    // with the raw statements.
    std::string slot;
    std::string account;
    // Id of the workspace that was active in the last view `run` returned, which makes it the
    // target of the renames below.
    std::string workspace;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the mutable string; the folder takes its name
        // from it only afterwards.
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder = pattern;
        file = folder / "workspace.sqlite3";
        asio::io_context ctx;
        Core::Options options;
        options.clock = [this] {
            auto now = auth::now();
            // A clock error is passed on as it is; only a valid time is shifted.
            if (now) *now += ahead;
            return now;
        };
        auto opened = asio::co_spawn(ctx, Core::local(file, options), asio::use_future);
        // Nothing progresses until the context runs on this thread, so the future may be read only
        // after this returns; the other order would wait forever.
        ctx.run();
        core = opened.get().value();
        run(action::Register{"bench", password, "Bench Person", "Bench"});
        // A realistic view: three workspaces, a full activity feed.
        run(action::Create{"Second"});
        run(action::Create{"Third"});
        // Six renames are more than the five activity rows the raw `events` statement reads.
        for (int i = 0; i < 6; ++i) run(action::Rename{workspace, "Third " + std::to_string(i)});
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Runs one action to completion on a context of its own and returns a copy of the view. The
    // outcome has two levels, and an empty one at either throws, so setup cannot go on half done.
    View run(Action action) {
        asio::io_context ctx;
        auto done = asio::co_spawn(ctx, core->execute(slot, std::move(action)), asio::use_future);
        ctx.run();
        auto outcome = done.get();
        if (!outcome || !*outcome) throw std::runtime_error("setup action failed");
        workspace = (*outcome)->active;
        return **outcome;
    }
};

Fixture& fixture() {
    // Built on first use and shared by all benchmarks, so they work on one store and one session
    // slot.
    static Fixture f;
    return f;
}

// The same statements with the bare C API, prepared once.
class Raw {
  public:
    // Opens a second connection to the store the engine has open. The tables must exist already,
    // since preparing a statement fails on a missing one.
    explicit Raw(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("open");
        // Waits up to five seconds for a lock held by the engine's connection instead of failing
        // at once with a busy error.
        sqlite3_busy_timeout(db_, 5000);
        // SQLite keeps this setting per connection, so it has to be set here for the inserts to
        // include the foreign key checks.
        sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
        begin = prepare("BEGIN");
        commit = prepare("COMMIT");
        // SQLite takes `$1` as a name and numbers parameters by first appearance. Binding by index
        // works because each statement here mentions them in ascending order.
        session = prepare(
            "SELECT s.account_id,s.workspace_id,m.role FROM sessions s "
            "JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id "
            "WHERE digest=$1 AND expires_at>$2");
        person = prepare("SELECT username,display_name FROM accounts WHERE id=$1");
        spaces = prepare(
            "SELECT w.id,w.name,m.role,w.shortcuts "
            "FROM workspaces w JOIN memberships m ON w.id=m.workspace_id "
            "WHERE m.account_id=$1 ORDER BY w.name,w.id");
        // Times are whole seconds, so the id decides the order of events within the same second.
        events = prepare(
            "SELECT event,created_at FROM activity WHERE workspace_id=$1 "
            "ORDER BY created_at DESC,id DESC LIMIT 5");
        lookup = prepare("SELECT id,password_hash FROM accounts WHERE username=$1");
        choose = prepare(
            "SELECT workspace_id FROM memberships WHERE account_id=$1 "
            "ORDER BY preferred DESC,workspace_id LIMIT 1");
        purge = prepare("DELETE FROM sessions WHERE digest=$1 OR expires_at<=$2");
        insert = prepare(
            "INSERT INTO sessions(digest,account_id,workspace_id,expires_at) "
            "VALUES ($1,$2,$3,$4)");
    }
    ~Raw() {
        // The statements go before the connection, which could not fully close while one of them
        // was left.
        for (auto* s :
             {begin, commit, session, person, spaces, events, lookup, choose, purge, insert})
            sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }

    // The view points into SQLite's memory and ends with the next step or reset, so callers copy
    // it first. Braces evaluate left to right: the text is fetched before its byte count, as
    // SQLite advises.
    static std::string_view text(sqlite3_stmt* s, int i) {
        return {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
    }
    // SQLITE_STATIC makes no copy, so the bound text must outlive the step. Bindings survive a
    // reset, which is why each use binds anew before stepping.
    static void bind(sqlite3_stmt* s, int i, std::string_view v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    // For statements that yield no rows. The step's result is kept before the reset, which makes
    // the statement ready for its next use.
    static bool done(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }

    // Fills `v` with three reads and returns false when the account has no row. Both callers run
    // it inside their transaction, so the reads see one state of the store.
    bool view(const std::string& account, const std::string& active, View& v) {
        // The caller reuses one View across iterations; without this, workspaces and activity
        // would pile up.
        v = View{};
        bind(person, 1, account);
        bool ok = sqlite3_step(person) == SQLITE_ROW;
        if (ok) {
            v.username = text(person, 0);
            v.name = text(person, 1);
        }
        sqlite3_reset(person);
        bind(spaces, 1, account);
        while (sqlite3_step(spaces) == SQLITE_ROW) {
            auto& w = v.workspaces.emplace_back();
            w.id = text(spaces, 0);
            w.name = text(spaces, 1);
            w.role = text(spaces, 2);
            // Shortcuts are taken from the active workspace alone; the others contribute id, name
            // and role.
            if (w.id != active) continue;
            auto list = text(spaces, 3);
            // Splits at commas. For "a,b" the first pass finds the comma at 1, adds "a" and moves
            // to 2; the second finds none, and substr clamps the huge length to the remaining "b".
            for (std::size_t start = 0;;) {
                auto comma = list.find(',', start);
                v.shortcuts.emplace_back(list.substr(start, comma - start));
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }
        sqlite3_reset(spaces);
        v.active = active;
        bind(events, 1, active);
        while (sqlite3_step(events) == SQLITE_ROW)
            v.activity.push_back({std::string(text(events, 0)), sqlite3_column_int64(events, 1)});
        sqlite3_reset(events);
        return ok;
    }

    bool current(const std::string& digest, View& v) {
        if (!done(begin)) return false;
        bind(session, 1, digest);
        sqlite3_bind_int64(session, 2, std::time(nullptr));
        std::string account, active, role;
        bool found = sqlite3_step(session) == SQLITE_ROW;
        if (found) {
            // Copied into strings because the reset below invalidates the column text, while
            // `view` still needs the ids.
            account = text(session, 0);
            active = text(session, 1);
            role = text(session, 2);
        }
        sqlite3_reset(session);
        bool ok = found && view(account, active, v);
        // The commit comes first in the expression so that the transaction ends even when no
        // session was found; otherwise the next BEGIN would fail.
        return done(commit) && ok;
    }

    // Verifies the password, replaces the session and reads the view. `slot` changes only after
    // the commit, so a failure leaves the caller's token as it was.
    bool login(std::string& slot, View& v) {
        const std::string old = auth::digest(slot);
        bind(lookup, 1, "bench");
        std::string account, stored;
        if (sqlite3_step(lookup) == SQLITE_ROW) {
            account = text(lookup, 0);
            stored = text(lookup, 1);
        }
        sqlite3_reset(lookup);
        // Runs before BEGIN, so no transaction is open during the slow hash. An unknown username
        // leaves `stored` empty, which does not verify.
        if (argon2id_verify(stored.c_str(), password.data(), password.size()) != ARGON2_OK)
            return false;
        if (!done(begin)) return false;
        std::string space;
        bind(choose, 1, account);
        if (sqlite3_step(choose) == SQLITE_ROW) space = text(choose, 0);
        sqlite3_reset(choose);
        // The token goes to the caller, while the table receives only its digest.
        const std::string token = auth::random();
        const std::string digest = auth::digest(token);
        // Removing the previous session, along with expired ones, keeps the table from growing by
        // a row per iteration.
        bind(purge, 1, old);
        sqlite3_bind_int64(purge, 2, std::time(nullptr));
        bool ok = done(purge);
        bind(insert, 1, digest);
        bind(insert, 2, account);
        bind(insert, 3, space);
        // 28800 seconds make the session last eight hours.
        sqlite3_bind_int64(insert, 4, std::time(nullptr) + 28800);
        // Short-circuits: after a failed purge neither the insert nor the view runs.
        ok = ok && done(insert) && view(account, space, v);
        if (!ok || !done(commit)) {
            // Ends the open transaction so that the connection can begin another.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        slot = token;
        return true;
    }

  private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        // The persistent flag tells SQLite that the statement will be kept and reused for long.
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return s;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin, *commit, *session, *person, *spaces, *events, *lookup, *choose, *purge,
        *insert;
};

using Clock = std::chrono::steady_clock;

// The process's CPU time (every thread's: the engine's Argon2 runs on its own
// pool) and minor page faults.
struct Usage {
    double cpu = 0;  // seconds
    double faults = 0;

    static Usage now() {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        // One second and 250000 microseconds give 1.25.
        auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
        return {seconds(r.ru_utime) + seconds(r.ru_stime), static_cast<double>(r.ru_minflt)};
    }
    Usage& operator+=(const Usage& other) {
        cpu += other.cpu;
        faults += other.faults;
        return *this;
    }
    Usage operator-(const Usage& other) const { return {cpu - other.cpu, faults - other.faults}; }
};

// Runs the engine and the raw statements alternately, one call each per
// iteration, so that changes in the machine's load hit both sides alike; the
// order within a pair flips every iteration.
asio::awaitable<void> paired(benchmark::State& state, Fixture& f, Raw& raw, bool login) {
    Clock::duration ours{}, theirs{};
    Usage our_usage, their_usage;
    std::string raw_slot;
    // Taken once, as `current` keeps using the same session; the raw login ignores it and follows
    // `raw_slot`.
    const std::string digest = auth::digest(f.slot);
    View v;
    bool engine_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const auto start = Clock::now();
            const auto used = Usage::now();
            // When `engine_first` is true, side 0 is the engine and side 1 the raw statements.
            // When it is false, side 0 compares unequal and goes raw, and side 1 goes to the
            // engine.
            if ((side == 0) == engine_first) {
                Action action =
                    login ? Action(action::Login{"bench", password}) : Action(action::Current{});
                // Moves the engine's clock a minute per login; the raw side keeps using the system
                // time.
                if (login) f.ahead += 60;
                auto outcome = co_await f.core->execute(f.slot, std::move(action));
                if (!outcome || !*outcome) {
                    state.SkipWithError("execute failed");
                    co_return;
                }
                benchmark::DoNotOptimize(outcome);
                ours += Clock::now() - start;
                our_usage += Usage::now() - used;
            } else {
                const bool ok = login ? raw.login(raw_slot, v) : raw.current(digest, v);
                if (!ok) {
                    state.SkipWithError("raw statements failed");
                    co_return;
                }
                benchmark::DoNotOptimize(v);
                theirs += Clock::now() - start;
                their_usage += Usage::now() - used;
            }
        }
        engine_first = !engine_first;
    }
    // Each iteration makes one call per side, so dividing by it gives a mean per call: 0.5 s over
    // 1000 iterations at scale 1e6 is 500 us.
    const double n = static_cast<double>(state.iterations());
    const double scale = login ? 1e3 : 1e6;  // ms or us
    using Seconds = std::chrono::duration<double>;
    state.counters["execute"] = Seconds(ours).count() / n * scale;
    state.counters["raw"] = Seconds(theirs).count() / n * scale;
    // Total over total: 1.2 means the engine took 20 percent longer.
    state.counters["ratio"] = Seconds(ours).count() / Seconds(theirs).count();
    state.counters["execute_cpu"] = our_usage.cpu / n * scale;
    state.counters["raw_cpu"] = their_usage.cpu / n * scale;
    state.counters["execute_faults"] = our_usage.faults / n;
    state.counters["raw_faults"] = their_usage.faults / n;
}

void drive(benchmark::State& state, bool login) {
    // The fixture comes first because it creates the tables that `Raw` prepares against.
    auto& f = fixture();
    Raw raw(f.file);
    asio::io_context ctx;
    asio::co_spawn(ctx, paired(state, f, raw, login), asio::detached);
    // Blocks until the coroutine has ended, which keeps `raw` and the other references it holds
    // alive throughout.
    ctx.run();
}

// Signed-in `current`: figures in microseconds per call.
void BM_Current(benchmark::State& state) {
    drive(state, false);
}
// `login` with its Argon2id verification and committed session: milliseconds.
void BM_Login(benchmark::State& state) {
    drive(state, true);
}

// Writing the signed-in view of the fixture: straight to text, and through a
// JSON tree as the writer once did (nanoseconds per view).
void BM_WriteView(benchmark::State& state) {
    // Fetched before the loop, so only the writing is timed.
    const View view = fixture().run(action::Current{});
    for (auto _ : state) benchmark::DoNotOptimize(model::write(view));
}
void BM_WriteViewTree(benchmark::State& state) {
    const View view = fixture().run(action::Current{});
    for (auto _ : state) benchmark::DoNotOptimize(tovik::testing::tree(view));
}

BENCHMARK(BM_Current)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_WriteView)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_WriteViewTree)->Unit(benchmark::kNanosecond);
// Wall time decides the iteration count here, because the hashing on the engine's pool does not
// show in this thread's CPU time.
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// Keeps each benchmark's counters: of the median run when repeated.
class Reporter : public benchmark::ConsoleReporter {
  public:
    Reporter() : ConsoleReporter(OO_Tabular) {}

    // Prints as usual, then stores the counters. Failed runs are skipped, and of the aggregates
    // only the median is kept.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // The bare function name, without suffixes such as the minimum time, so `main` can
            // look results up as "BM_Login".
            const auto& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            if (run.run_type != Run::RT_Aggregate && medians.count(name)) continue;
            auto& into = run.run_type == Run::RT_Aggregate ? medians[name] : singles[name];
            for (const auto& [key, counter] : run.counters) into[key] = counter.value;
        }
    }
    // Prefers the median over a single run; null when the benchmark did not run or failed. The
    // pointer refers to the reporter's own map.
    const std::map<std::string, double>* counters(const std::string& name) const {
        if (auto m = medians.find(name); m != medians.end()) return &m->second;
        if (auto m = singles.find(name); m != singles.end()) return &m->second;
        return nullptr;
    }

  private:
    std::map<std::string, std::map<std::string, double>> medians, singles;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Builds the store up front, so its setup does not fall into the first benchmark's time.
    fixture();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto line = [&](const char* what, const char* name, const char* unit, double goal) {
        const auto* c = reporter.counters(name);
        // Prints nothing for a benchmark that was filtered out or failed.
        if (!c || !c->count("ratio")) return;
        std::printf("%s: execute %.2f %s, raw %.2f %s, ratio %.3f (goal <= %.2f)\n", what,
                    c->at("execute"), unit, c->at("raw"), unit, c->at("ratio"), goal);
        std::printf(
            "%s: CPU per call execute %.2f %s, raw %.2f %s; minor faults per call "
            "execute %.0f, raw %.0f\n",
            what, c->at("execute_cpu"), unit, c->at("raw_cpu"), unit, c->at("execute_faults"),
            c->at("raw_faults"));
    };
    // The units must match the scale chosen in `paired`. The goals are only printed and do not
    // affect the exit status.
    line("current", "BM_Current", "us", 1.25);
    line("login", "BM_Login", "ms", 1.05);
    benchmark::Shutdown();
    return 0;
}
