// The engine against the same work done by hand with the SQLite C API, on the
// same store file: `current` for a signed-in session, and `login`.
#include "tovik/auth.hpp"
#include "tovik/core.hpp"

#include <argon2.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace asio = boost::asio;
using namespace tovik;

namespace {

const std::string password = "correct horse battery staple";

struct Fixture {
    std::filesystem::path folder;
    std::filesystem::path file;
    Core core;
    std::string slot;
    std::string account;
    std::string workspace;

    Fixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tovik-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        folder = pattern;
        file = folder / "workspace.sqlite3";
        asio::io_context ctx;
        auto opened = asio::co_spawn(ctx, Core::local(file), asio::use_future);
        ctx.run();
        core = opened.get().value();
        run(action::Register{"bench", password, "Bench Person", "Bench"});
        // A realistic view: three workspaces, a full activity feed.
        run(action::Create{"Second"});
        run(action::Create{"Third"});
        for (int i = 0; i < 6; ++i) run(action::Rename{workspace, "Third " + std::to_string(i)});
    }
    ~Fixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    View run(Action action) {
        asio::io_context ctx;
        auto done = asio::co_spawn(ctx, core.execute(slot, std::move(action)), asio::use_future);
        ctx.run();
        auto outcome = done.get();
        if (!outcome || !*outcome) throw std::runtime_error("setup action failed");
        workspace = (*outcome)->active;
        return **outcome;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The engine, driven from one io_context on the benchmark's thread.
asio::awaitable<void> loop(benchmark::State& state, const Core& core, std::string& slot,
                           bool login) {
    for (auto _ : state) {
        Action action =
            login ? Action(action::Login{"bench", password}) : Action(action::Current{});
        if (login) const_cast<Core&>(core).attempts = std::make_shared<Attempts>();
        auto outcome = co_await core.execute(slot, std::move(action));
        if (!outcome || !*outcome) {
            state.SkipWithError("execute failed");
            break;
        }
        benchmark::DoNotOptimize(outcome);
    }
}

void drive(benchmark::State& state, bool login) {
    auto& f = fixture();
    asio::io_context ctx;
    asio::co_spawn(ctx, loop(state, f.core, f.slot, login), asio::detached);
    ctx.run();
}

void BM_ExecuteCurrent(benchmark::State& state) {
    drive(state, false);
}
void BM_ExecuteLogin(benchmark::State& state) {
    drive(state, true);
}

// The same statements with the bare C API, prepared once.
class Raw {
  public:
    explicit Raw(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            throw std::runtime_error("open");
        sqlite3_busy_timeout(db_, 5000);
        sqlite3_exec(db_, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
        begin = prepare("BEGIN");
        commit = prepare("COMMIT");
        session = prepare(
            "SELECT s.account_id,s.workspace_id,m.role FROM sessions s "
            "JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id "
            "WHERE digest=$1 AND expires_at>$2");
        person = prepare("SELECT username,display_name FROM accounts WHERE id=$1");
        spaces = prepare(
            "SELECT w.id,w.name,m.role,w.shortcuts "
            "FROM workspaces w JOIN memberships m ON w.id=m.workspace_id "
            "WHERE m.account_id=$1 ORDER BY w.name,w.id");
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
        for (auto* s :
             {begin, commit, session, person, spaces, events, lookup, choose, purge, insert})
            sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }

    static std::string_view text(sqlite3_stmt* s, int i) {
        return {reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
    }
    static void bind(sqlite3_stmt* s, int i, std::string_view v) {
        sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    }
    static bool done(sqlite3_stmt* s) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        return rc == SQLITE_DONE;
    }

    bool view(const std::string& account, const std::string& active, View& v) {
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
            if (w.id != active) continue;
            auto list = text(spaces, 3);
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
            account = text(session, 0);
            active = text(session, 1);
            role = text(session, 2);
        }
        sqlite3_reset(session);
        bool ok = found && view(account, active, v);
        return done(commit) && ok;
    }

    bool login(std::string& slot, View& v) {
        const std::string old = auth::digest(slot);
        bind(lookup, 1, "bench");
        std::string account, stored;
        if (sqlite3_step(lookup) == SQLITE_ROW) {
            account = text(lookup, 0);
            stored = text(lookup, 1);
        }
        sqlite3_reset(lookup);
        if (argon2id_verify(stored.c_str(), password.data(), password.size()) != ARGON2_OK)
            return false;
        if (!done(begin)) return false;
        std::string space;
        bind(choose, 1, account);
        if (sqlite3_step(choose) == SQLITE_ROW) space = text(choose, 0);
        sqlite3_reset(choose);
        const std::string token = auth::random();
        const std::string digest = auth::digest(token);
        bind(purge, 1, old);
        sqlite3_bind_int64(purge, 2, std::time(nullptr));
        bool ok = done(purge);
        bind(insert, 1, digest);
        bind(insert, 2, account);
        bind(insert, 3, space);
        sqlite3_bind_int64(insert, 4, std::time(nullptr) + 28800);
        ok = ok && done(insert) && view(account, space, v);
        if (!ok || !done(commit)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        slot = token;
        return true;
    }

  private:
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        return s;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt *begin, *commit, *session, *person, *spaces, *events, *lookup, *choose, *purge,
        *insert;
};

void BM_RawCurrent(benchmark::State& state) {
    auto& f = fixture();
    Raw raw(f.file);
    const std::string digest = auth::digest(f.slot);
    View v;
    for (auto _ : state) {
        if (!raw.current(digest, v)) {
            state.SkipWithError("raw current failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}

void BM_RawLogin(benchmark::State& state) {
    auto& f = fixture();
    Raw raw(f.file);
    View v;
    for (auto _ : state) {
        if (!raw.login(f.slot, v)) {
            state.SkipWithError("raw login failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
}

BENCHMARK(BM_ExecuteCurrent)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_RawCurrent)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_ExecuteLogin)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawLogin)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Keeps each benchmark's time per iteration for the ratios: the median of
// the repetitions when there are several, else the single run's mean.
class Reporter : public benchmark::ConsoleReporter {
  public:
    Reporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
            const auto& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate) {
                if (run.aggregate_name == "median") medians[name] = t;
            } else {
                means[name] = t;
            }
        }
    }
    double time(const std::string& name) const {
        if (auto m = medians.find(name); m != medians.end()) return m->second;
        if (auto m = means.find(name); m != means.end()) return m->second;
        return 0;
    }

  private:
    std::map<std::string, double> medians, means;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    fixture();
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* what, const char* ours, const char* raw, double scale,
                     const char* unit, double goal) {
        const double o = reporter.time(ours), r = reporter.time(raw);
        if (o <= 0 || r <= 0) return;
        std::printf("%s: execute %.2f %s, raw %.2f %s, ratio %.3f (goal <= %.2f)\n", what,
                    o * scale, unit, r * scale, unit, o / r, goal);
    };
    ratio("current", "BM_ExecuteCurrent", "BM_RawCurrent", 1e6, "us", 1.25);
    ratio("login", "BM_ExecuteLogin", "BM_RawLogin", 1e3, "ms", 1.10);
    benchmark::Shutdown();
    return 0;
}
