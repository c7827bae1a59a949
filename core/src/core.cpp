#include "tovik/core.hpp"

#include "attempts.hpp"
#include "store/migrations.hpp"
#include "store/open.hpp"
#include "store/pool.hpp"
#include "store/transaction.hpp"
#include "tovik/auth.hpp"
#include "utf8.hpp"
#include "workspace.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

namespace tovik {

namespace {

namespace asio = boost::asio;

// A write that PostgreSQL broke off to end a deadlock is run again this many
// times in all before `internal`.
constexpr int write_attempts = 3;

using Clock = std::chrono::steady_clock;

// A connection from the pool: at once when one is free (skipping the wait's
// own coroutines), else in line until `deadline`, when the caller's time is
// up; its statements give up then too.
asio::awaitable<std::expected<store::Lease, Error>> lease(store::Pool& pool,
                                                          Clock::time_point deadline) {
    auto leased = pool.try_lease(deadline);
    if (leased && !*leased) leased = co_await pool.lease(deadline);
    co_return leased;
}

// A connection with the call's one transaction begun on it, whose lock waits
// end by `locks_until`. The lease is taken as `lease` does, but inline: one
// coroutine frame fewer on every action's path.
asio::awaitable<std::expected<store::Transaction, Failure>> begin(
    store::Pool& pool, store::Access access, Clock::time_point deadline,
    Clock::time_point locks_until = Clock::time_point::max()) {
    auto leased = pool.try_lease(deadline);
    if (leased && !*leased) leased = co_await pool.lease(deadline);
    if (!leased) co_return std::unexpected(leased.error());
    (*leased)->locks_until = locks_until;
    co_return store::Transaction::begin(std::move(*leased), access);
}

// The signed-in account and the workspace its view shows.
struct Session {
    std::string account;
    std::string active;
    bool owner = false;
};

}  // namespace

// Where one account's writes queue in this process, one at a time, before
// they take a connection: waiting for the account's lock in the database,
// they would hold connections that other accounts need.
struct Core::Lines {
    struct Line {
        Semaphore turn{1};
        std::size_t users = 0;  // turns held or awaited; removed at none
    };

    // A place in an account's line; leaves it when destroyed.
    class Place {
      public:
        Place() = default;
        Place(Lines* lines, std::string key, Line* line)
            : lines_(lines), key_(std::move(key)), line_(line) {}
        Place(Place&& other) noexcept
            : lines_(std::exchange(other.lines_, nullptr)),
              key_(std::move(other.key_)),
              line_(other.line_),
              permit_(std::move(other.permit_)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            permit_.release();
            if (lines_) lines_->leave(key_);
        }
        Line& line() const { return *line_; }
        Permit& permit() { return permit_; }

      private:
        Lines* lines_ = nullptr;
        std::string key_;
        Line* line_ = nullptr;
        Permit permit_;
    };

    Place enter(std::string key) {
        std::lock_guard lock(mutex);
        auto& line = lines[key];
        if (!line) line = std::make_unique<Line>();
        ++line->users;
        Line* held = line.get();
        return Place(this, std::move(key), held);
    }
    void leave(const std::string& key) {
        std::lock_guard lock(mutex);
        auto it = lines.find(key);
        if (it != lines.end() && --it->second->users == 0) lines.erase(it);
    }

    // The account a session's digest names: it never changes for a digest.
    std::string account_of(const std::string& digest) {
        std::lock_guard lock(mutex);
        auto it = accounts.find(digest);
        return it == accounts.end() ? std::string() : it->second;
    }
    void remember(std::string digest, std::string account) {
        std::lock_guard lock(mutex);
        if (accounts.size() >= accounts_most) accounts.clear();
        accounts.emplace(std::move(digest), std::move(account));
    }

    static constexpr std::size_t accounts_most = 10'000;
    std::mutex mutex;
    std::unordered_map<std::string, std::unique_ptr<Line>> lines;
    std::unordered_map<std::string, std::string> accounts;
    std::chrono::milliseconds busy{};
    // How the store locks accounts; null where its writes need no line.
    const store::AccountLocks* locks = nullptr;
};

struct Core::Throttle {
    Attempts attempts;  // the process's own lists, where the store keeps none
    std::function<std::expected<std::int64_t, Error>()> clock;
    // The store's own lists, shared by every server on it; null: `attempts`.
    const store::SharedThrottle* shared = nullptr;
    // Admissions through the store since it last forgot lapsed clients.
    std::atomic<unsigned> since_forget{0};
};

// SQLite's reads that come one after another share one transaction: its shared
// lock, the header read and the hot-journal check (eight system calls) are
// then paid once for all of them. A read's transaction stays open once it is
// answered, until the handlers already queued on the executor it ran on have
// run (a commit is posted behind them) or a bound is reached; a write, or a
// caller in the pool's line, ends it first, so the line's order holds. While
// it is open the shared lock is held, so no other process commits: each read
// still sees the store as it stands when the read runs.
struct Core::Reads {
    Reads(std::shared_ptr<store::Pool> pool, std::size_t most, Clock::duration longest)
        : pool(std::move(pool)), most(most), longest(longest) {}

    // The transaction held, for one more read: none when none is held or
    // another caller waits for the connection, who then has it first.
    std::optional<store::Transaction> take(Clock::time_point deadline) {
        std::lock_guard lock(mutex);
        if (!held) return std::nullopt;
        std::optional<store::Transaction> out;
        out.emplace(std::move(*held));
        held.reset();
        if (pool->waiting() > 0 || !(*out)->in_transaction()) {
            (void)out->commit();
            return std::nullopt;
        }
        (*out)->deadline = deadline;
        return out;
    }

    // Ends the transaction held, if any: before a write or a lease.
    void end() {
        std::lock_guard lock(mutex);
        if (held) (void)held->commit();
        held.reset();
    }

    // Keeps `transaction`, in which one more read was answered (the first when
    // `began` is given), for the reads queued behind it on `executor`; commits
    // it at once past the bounds.
    std::expected<void, Failure> keep(store::Transaction transaction,
                                      std::optional<Clock::time_point> began,
                                      const asio::any_io_executor& executor,
                                      const std::shared_ptr<Reads>& self) {
        std::uint64_t now_held = 0;
        {
            std::lock_guard lock(mutex);
            if (began) {
                since = *began;
                answered = 0;
            }
            if (++answered >= most || Clock::now() - since >= longest || pool->waiting() > 0 ||
                !transaction->in_transaction())
                return transaction.commit();
            held.emplace(std::move(transaction));
            now_held = ++generation;
        }
        // Deferred: queued behind what is ready there, waking no other thread.
        // Should that fail, nothing would end the transaction: it ends now.
        try {
            asio::defer(executor, [weak = std::weak_ptr<Reads>(self), now_held] {
                if (auto reads = weak.lock()) reads->lapse(now_held);
            });
        } catch (...) {
            lapse(now_held);
            throw;
        }
        return {};
    }

    // The commit posted by `keep`, unless a later read took the transaction.
    void lapse(std::uint64_t kept) {
        std::lock_guard lock(mutex);
        if (!held || generation != kept) return;
        (void)held->commit();
        held.reset();
    }

    const std::shared_ptr<store::Pool> pool;  // outlives the transaction held
    // A batch's bounds: reads answered, and time since its transaction began.
    const std::size_t most;
    const Clock::duration longest;
    std::mutex mutex;
    std::optional<store::Transaction> held;
    std::size_t answered = 0;
    Clock::time_point since;
    std::uint64_t generation = 0;
};

// Carries out one action for one caller. Each kind has its steps below; they
// share the caller's token digest, the start and the finish of a transaction.
class Core::Steps {
  public:
    // No token, no digest: it would match no session, and the desktop program
    // (signed out at every start) then needs no cryptography to start.
    Steps(const Core& core, std::string& slot, std::string_view client,
          std::optional<Clock::time_point> deadline)
        : core_(core),
          slot_(slot),
          client_(client),
          digest_(slot.empty() ? std::string() : auth::digest(slot)),
          deadline_(deadline ? *deadline : Clock::now() + core.pool_->wait()) {}

    // The one action that only reads: another process's write lock does not
    // stop it, so it does not take one.
    asio::awaitable<Outcome> operator()(action::Current&) {
        if (core_.reads_)
            if (auto kept = core_.reads_->take(deadline_)) {
                auto session =
                    live_session(**kept, (*kept)->dialect().session(store::Access::read));
                co_return current_kept(std::move(*kept), session, std::nullopt,
                                       co_await asio::this_coro::executor);
            }
        for (bool again = true;; again = false) {
            const auto began = Clock::now();
            auto transaction = co_await begin(*core_.pool_, store::Access::read, deadline_);
            if (!transaction) co_return std::unexpected(transaction.error());
            auto session =
                live_session(**transaction, (*transaction)->dialect().session(store::Access::read));
            // A connection that died while idle: once more on another.
            if (!session && again && (*transaction)->lost_unused()) continue;
            if (core_.reads_)
                co_return current_kept(std::move(*transaction), session, began,
                                       co_await asio::this_coro::executor);
            co_return current(*transaction, session);
        }
    }

    // As `current`, but the transaction, read from and not failed, is kept
    // for the next read instead of committed. A failed statement may have
    // ended it: it is rolled back as it goes, and the next read begins anew.
    Outcome current_kept(store::Transaction transaction,
                         std::expected<std::optional<Session>, Failure>& session,
                         std::optional<Clock::time_point> began,
                         const asio::any_io_executor& executor) {
        if (!session) return std::unexpected(std::move(session.error()));
        std::optional<View> view;
        if (*session) {
            auto read = workspace::view(*transaction, (*session)->account, (*session)->active);
            if (!read) return std::unexpected(std::move(read.error()));
            view.emplace(std::move(*read));
        }
        if (auto kept = core_.reads_->keep(std::move(transaction), began, executor, core_.reads_);
            !kept)
            return std::unexpected(std::move(kept.error()));
        if (!view) slot_.clear();
        return view;
    }

    // The pool, with no read's transaction held on it: for every other step.
    store::Pool& pool() const {
        if (core_.reads_) core_.reads_->end();
        return *core_.pool_;
    }

    Outcome current(store::Transaction& transaction,
                    std::expected<std::optional<Session>, Failure>& session) {
        if (!session) return std::unexpected(std::move(session.error()));
        if (!*session) {
            slot_.clear();  // nothing was written: rolled back as the transaction ends
            return std::nullopt;
        }
        return commit_view(transaction, **session);
    }

    asio::awaitable<Outcome> operator()(action::Register& a) {
        if (auto admitted = co_await core_.throttle(client_); !admitted)
            co_return std::unexpected(admitted.error());
        auto username = auth::username(a.username);
        if (!username) co_return std::unexpected(username.error());
        auto name = auth::label(a.name);
        if (!name) co_return std::unexpected(name.error());
        if (auto space = auth::label(a.workspace); !space) co_return std::unexpected(space.error());
        auto hash = co_await auth::password(std::move(a.password), std::nullopt);
        if (!hash) co_return std::unexpected(hash.error());

        co_return co_await write({}, [&](store::Connection& c) -> std::expected<Opened, Failure> {
            Session session{auth::random(), {}, true};
            if (auto added = c.run("INSERT INTO accounts(id,username,display_name,password_hash) "
                                   "VALUES ($1,$2,$3,$4)",
                                   session.account, *username, *name, *hash);
                !added) {
                if (c.unique_violation()) return std::unexpected(Error::taken);
                return std::unexpected(std::move(added.error()));
            }
            auto space = workspace::create(c, session.account, a.workspace, core_.workspaces_);
            if (!space) return std::unexpected(space.error());
            session.active = std::move(*space);
            auto token = open_session(c, session);
            if (!token) return std::unexpected(token.error());
            return Opened{std::move(session), std::move(*token)};
        });
    }

    asio::awaitable<Outcome> operator()(action::Login& a) {
        if (auto admitted = co_await core_.throttle(client_); !admitted)
            co_return std::unexpected(admitted.error());
        auto username = auth::username(a.username);
        if (!username) co_return std::unexpected(username.error());
        Session session;
        std::optional<std::string> stored;
        {
            // Looked up outside the transaction; the connection is not held
            // while the hash is computed.
            auto leased = co_await lease(pool(), deadline_);
            if (!leased) co_return std::unexpected(leased.error());
            auto found = (*leased)->first(
                "SELECT id,password_hash FROM accounts WHERE username=$1",
                [&](const store::Row& row) {
                    session.account = row.text(0);
                    stored.emplace(row.text(1));
                },
                *username);
            if (!found) co_return std::unexpected(std::move(found.error()));
        }
        // Without an account a fresh hash is computed and thrown away, so an
        // unknown name takes as long as a wrong password.
        const bool known = stored.has_value();
        auto verified = co_await auth::password(std::move(a.password), std::move(stored));
        if (!verified) co_return std::unexpected(verified.error());
        if (!known) co_return std::unexpected(Error::credentials);

        co_return co_await write(
            session.account, [&](store::Connection& c) -> std::expected<Opened, Failure> {
                if (const auto* locks = c.dialect().account_locks())
                    if (auto locked = c.run(locks->account(), session.account); !locked)
                        return std::unexpected(std::move(locked.error()));
                Opened opened{session, {}};
                auto chosen = c.one(
                    "SELECT workspace_id FROM memberships WHERE account_id=$1 "
                    "ORDER BY preferred DESC,workspace_id LIMIT 1",
                    [&](const store::Row& row) { opened.session.active = row.text(0); },
                    session.account);
                if (!chosen) return std::unexpected(std::move(chosen.error()));
                auto token = open_session(c, opened.session);
                if (!token) return std::unexpected(token.error());
                opened.token = std::move(*token);
                return opened;
            });
    }

    asio::awaitable<Outcome> operator()(action::Logout&) {
        auto leased = co_await lease(pool(), deadline_);
        if (!leased) co_return std::unexpected(leased.error());
        if (auto ended = (*leased)->run("DELETE FROM sessions WHERE digest=$1", digest_); !ended)
            co_return std::unexpected(std::move(ended.error()));
        slot_.clear();
        co_return std::nullopt;
    }

    asio::awaitable<Outcome> operator()(action::Profile& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            auto name = auth::label(a.name);
            if (!name) return std::unexpected(name.error());
            return as_step(
                c.run("UPDATE accounts SET display_name=$1 WHERE id=$2", *name, session.account));
        });
    }

    asio::awaitable<Outcome> operator()(action::Create& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            auto space = workspace::create(c, session.account, a.name, core_.workspaces_);
            if (!space) return std::unexpected(space.error());
            return move_to(c, session, *space);
        });
    }

    asio::awaitable<Outcome> operator()(action::Switch& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            return move_to(c, session, a.id);
        });
    }

    asio::awaitable<Outcome> operator()(action::Rename& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            if (!owns_active(session, a.id)) return std::unexpected(Error::forbidden);
            auto name = auth::label(a.name);
            if (!name) return std::unexpected(name.error());
            if (auto renamed = c.run("UPDATE workspaces SET name=$1 WHERE id=$2", *name, a.id);
                !renamed)
                return std::unexpected(std::move(renamed.error()));
            return workspace::record(c, a.id, workspace::renamed);
        });
    }

    asio::awaitable<Outcome> operator()(action::Shortcuts& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            if (!owns_active(session, a.id)) return std::unexpected(Error::forbidden);
            return workspace::personalize(c, a.id, a.pages);
        });
    }

  private:
    using Step = std::expected<void, Failure>;

    // A statement's outcome as a step's: its count does not matter.
    static Step as_step(std::expected<std::int64_t, Failure> done) {
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    }

    // A session that a write opened, and the token that is to name it.
    struct Opened {
        Session session;
        std::string token;
    };

    // One write transaction: `steps(Connection&)` gives the session whose view
    // ends the action (`Opened` when they opened it), then the view is assembled
    // and the whole committed. A failed step rolls back; one that a concurrent
    // transaction broke off (a deadlock) runs again from the start, and so,
    // once, does one whose connection had died while idle. Where the store
    // locks accounts, the writes of `account` (empty: none yet) first queue
    // in this process, and their wait there counts against the busy timeout
    // as their lock waits do.
    template <typename Steps>
    asio::awaitable<Outcome> write(std::string account, Steps steps) {
        auto locks_until = Clock::time_point::max();
        std::optional<Lines::Place> place;
        if (!account.empty() && core_.lines_->locks) {
            const auto now = Clock::now();
            locks_until = now + core_.lines_->busy;
            place.emplace(core_.lines_->enter(std::move(account)));
            Permit& permit = place->permit();
            permit = place->line().turn.try_acquire();
            if (!permit)
                permit =
                    co_await place->line().turn.acquire(std::min(locks_until, deadline_) - now);
            if (!permit)
                co_return std::unexpected(
                    Failure{Error::internal,
                            "PostgreSQL: the account's earlier writes still held its lock at the "
                            "busy timeout"});
        }
        bool lost_once = false;
        for (int attempt = 1;; ++attempt) {
            auto transaction = co_await begin(pool(), store::Access::write, deadline_, locks_until);
            if (!transaction) co_return std::unexpected(std::move(transaction.error()));
            auto done = steps(**transaction);
            if (done) {
                if constexpr (std::is_same_v<typename decltype(done)::value_type, Opened>) {
                    if (place)
                        core_.lines_->remember(auth::digest(done->token), done->session.account);
                    co_return commit_view(*transaction, done->session, std::move(done->token));
                } else {
                    co_return commit_view(*transaction, *done);
                }
            }
            if (!lost_once && (*transaction)->lost_unused()) {
                lost_once = true;
                --attempt;
                continue;
            }
            if (attempt == write_attempts || !(*transaction)->retryable())
                co_return std::unexpected(std::move(done.error()));
        }
    }

    // Every action of a signed-in caller: one transaction, the caller's live
    // session, the kind's own writes, then the view. A failed step rolls back.
    template <typename Change>
    asio::awaitable<Outcome> as_signed_in(Change change) {
        std::string account;
        if (core_.lines_->locks) {
            account = core_.lines_->account_of(digest_);
            if (account.empty()) account = digest_;  // its own line until known
        }
        return write(std::move(account),
                     [this, change](store::Connection& c) -> std::expected<Session, Failure> {
                         auto session = signed_in(c);
                         if (!session) return std::unexpected(std::move(session.error()));
                         if (auto done = change(c, *session); !done)
                             return std::unexpected(std::move(done.error()));
                         return session;
                     });
    }

    // The caller's session if it is live: not expired, its membership still there.
    std::expected<std::optional<Session>, Failure> live_session(store::Connection& c,
                                                                std::string_view query) const {
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        Session session;
        auto found = c.first(
            query,
            [&](const store::Row& row) {
                session.account = row.text(0);
                session.active = row.text(1);
                session.owner = row.text(2) == "owner";
            },
            digest_, *now);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return std::nullopt;
        return session;
    }

    // The caller's live session, or `unauthorized`, as a write reads it.
    // Where the store does not run one write at a time, the account's writes
    // are, from here on: its lock is taken first, and the session is read as
    // it then stands, in the same round trip.
    std::expected<Session, Failure> signed_in(store::Connection& c) const {
        const auto& dialect = c.dialect();
        const auto* locks = dialect.account_locks();
        if (!locks) {
            auto session = live_session(c, dialect.session(store::Access::write));
            if (!session) return std::unexpected(std::move(session.error()));
            if (!*session) return std::unexpected(Error::unauthorized);
            return std::move(**session);
        }
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        const std::string account = core_.lines_->account_of(digest_);
        Session session;
        std::size_t locked = 0, found = 0;
        auto ignore = [](const store::Row&) {};
        auto read = [&](const store::Row& row) {
            session.account = row.text(0);
            session.active = row.text(1);
            session.owner = row.text(2) == "owner";
        };
        store::Batch batch;
        if (account.empty())
            batch.each(locked, locks->session_account(), ignore, digest_);
        else
            batch.each(locked, locks->account(), ignore, account);
        batch.each(found, dialect.session(store::Access::write), read, digest_, *now);
        if (auto read = c.run_all(batch); !read) return std::unexpected(std::move(read.error()));
        if (found == 0) return std::unexpected(Error::unauthorized);
        if (account.empty()) core_.lines_->remember(digest_, session.account);
        return session;
    }

    static bool owns_active(const Session& session, std::string_view workspace) {
        return session.owner && workspace == session.active;
    }

    // Makes `target` the session's active and the account's preferred workspace;
    // `forbidden` unless the account is a member of it.
    std::expected<void, Failure> move_to(store::Connection& c, Session& session,
                                         std::string_view target) const {
        // No stored identifier holds a NUL byte, and PostgreSQL takes no text
        // with one: it names no workspace of the account's.
        if (target.find('\0') != std::string_view::npos) return std::unexpected(Error::forbidden);
        auto moved = c.run(
            "UPDATE sessions SET workspace_id=$1 WHERE digest=$2 AND EXISTS "
            "(SELECT 1 FROM memberships WHERE account_id=$3 AND workspace_id=$4)",
            target, digest_, session.account, target);
        if (!moved) return std::unexpected(std::move(moved.error()));
        if (*moved != 1) return std::unexpected(Error::forbidden);
        // Cleared first: an account has at most one preferred membership.
        auto preferred =
            c.run("UPDATE memberships SET preferred=0 WHERE account_id=$1 AND preferred=1",
                  session.account);
        if (preferred)
            preferred =
                c.run("UPDATE memberships SET preferred=1 WHERE account_id=$1 AND workspace_id=$2",
                      session.account, target);
        if (!preferred) return std::unexpected(std::move(preferred.error()));
        session.active = target;
        return {};
    }

    // Replaces the caller's session (and purges expired ones) with a new one for
    // `session`; gives its token.
    std::expected<std::string, Failure> open_session(store::Connection& c,
                                                     const Session& session) const {
        std::string token = auth::random();
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        auto done = c.run("DELETE FROM sessions WHERE digest=$1 OR expires_at<=$2", digest_, *now);
        if (done)
            done = c.run(
                "INSERT INTO sessions(digest,account_id,workspace_id,expires_at) "
                "VALUES ($1,$2,$3,$4)",
                auth::digest(token), session.account, session.active,
                *now + Core::session_lifetime);
        if (!done) return std::unexpected(std::move(done.error()));
        return token;
    }

    // Assembles the view inside the transaction and commits; only then does a
    // new token replace the slot's. Any failure rolls the whole call back.
    Outcome commit_view(store::Transaction& transaction, const Session& session,
                        std::optional<std::string> token = std::nullopt) {
        auto view = workspace::view(*transaction, session.account, session.active);
        if (!view) return std::unexpected(std::move(view.error()));
        if (auto done = transaction.commit(); !done)
            return std::unexpected(std::move(done.error()));
        if (token) slot_ = std::move(*token);
        return std::optional<View>(std::move(*view));
    }

    const Core& core_;
    std::string& slot_;
    std::string_view client_;
    const std::string digest_;
    // When the caller's time is up: its statements give up then.
    const Clock::time_point deadline_;
};

namespace {

// Why the store takes no write, or nothing when it does: a change begun and
// rolled back (a table made, so that SQLite has a page to journal).
std::optional<std::string> write_refused(store::Connection& c) {
    auto transaction = store::Transaction::begin(c, store::Access::write);
    if (!transaction) return "writes fail: " + transaction.error().cause;
    auto made = c.script("CREATE TABLE write_check (x)");
    auto undone = transaction->rollback();
    if (!made) return "writes fail: " + made.error().cause;
    if (!undone) return "writes fail: " + undone.error().cause;
    return std::nullopt;
}

}  // namespace

// Opens the store `backend` describes with `options`; a failure says why.
// The first connection is opened and migrated here, then kept by the pool, so
// a store locked by another process costs one busy timeout, not one per step.
asio::awaitable<std::expected<Core, Failure>> Core::open_store(
    std::expected<store::Backend, std::string> backend, const Options& options) {
    auto refuse = [](std::string why) {
        return std::unexpected(Failure{Error::internal, std::move(why)});
    };
    if (!backend) co_return refuse(std::move(backend.error()));
    auto& opener = backend->opener;
    auto& settings = backend->settings;
    settings.wait = options.wait;
    auto first = opener(Clock::time_point::max());
    if (!first) co_return refuse(std::move(first.error().cause));
    if (auto migrated = store::migrate(**first); !migrated)
        co_return refuse(std::move(migrated.error().cause));
    // SQLite cannot make its journal in a folder it may not write to: reads go
    // on and every write fails. One write, rolled back, shows it here.
    if (backend->file)
        if (auto why = write_refused(**first)) co_return refuse(std::move(*why));
    const auto& dialect = (*first)->dialect();
    // Later connections are the pool's, which waits their failures out: no
    // action's outcome carries them, so they are told as they happen (a
    // server that went away shows here, as the pool reconnects).
    if (options.failure)
        opener = [open = std::move(opener), told = options.failure,
                  name = dialect.name()](store::Clock::time_point deadline) {
            auto opened = open(deadline);
            if (!opened) told(std::string(name) + ": " + opened.error().cause);
            return opened;
        };
    auto pool = std::make_shared<store::Pool>(std::move(opener), settings);
    pool->adopt(std::move(*first));
    Core core;
    core.pool_ = std::move(pool);
    core.throttle_ = std::make_shared<Throttle>();
    core.throttle_->shared = dialect.shared_throttle();
    core.lines_ = std::make_shared<Lines>();
    core.lines_->busy = options.busy;
    core.lines_->locks = dialect.account_locks();
    core.throttle_->clock = options.clock;
    if (!core.throttle_->clock) core.throttle_->clock = [] { return auth::now(); };
    core.workspaces_ = options.workspaces;
    if (backend->file && options.reads > 1)
        core.reads_ = std::make_shared<Reads>(core.pool_, options.reads, options.reads_for);
    co_return core;
}

namespace {

// The file name SQLite is given for `path`, or nothing when the path is no
// Unicode text. SQLite takes UTF-8 on every platform. Windows keeps paths as
// UTF-16, so they are converted (a lone surrogate is no Unicode text);
// elsewhere the bytes are taken as they are and checked.
std::optional<std::string> utf8_path(const std::filesystem::path& path) {
    std::string bytes;
    try {
        const std::u8string text = path.u8string();
        bytes.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!utf8::count(bytes)) return std::nullopt;
    return bytes;
}

// An open that threw: `internal`, with what was thrown as the cause.
std::unexpected<Failure> failed(const std::exception& e) {
    Failure failure(Error::internal);
    try {
        failure.cause = e.what();
    } catch (const std::exception&) {
    }
    return std::unexpected(std::move(failure));
}

}  // namespace

boost::asio::awaitable<std::expected<void, Failure>> Core::throttle(std::string_view client) const {
    if (!throttle_) co_return std::unexpected(Error::internal);
    auto now = throttle_->clock();
    if (!now) co_return std::unexpected(Error::internal);
    const auto* shared = throttle_->shared;
    if (!shared) co_return throttle_->attempts.admit(*now, client);

    // Kept in the store, so every server on it counts against one limit.
    auto leased = co_await lease(*pool_, Clock::now() + pool_->wait());
    if (!leased) co_return std::unexpected(leased.error());
    store::Connection& c = **leased;
    constexpr unsigned forget_every = 256;
    if (throttle_->since_forget.fetch_add(1, std::memory_order_relaxed) % forget_every == 0)
        if (auto forgot = c.run(shared->forget(), *now - Attempts::window,
                                static_cast<std::int64_t>(Attempts::clients_limit));
            !forgot)
            co_return std::unexpected(std::move(forgot.error()));
    std::int64_t admitted = 0;
    auto done = c.one(
        shared->admit(), [&](const store::Row& row) { admitted = row.integer(0); }, client, *now,
        Attempts::window, static_cast<std::int64_t>(Attempts::limit));
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!admitted) co_return std::unexpected(Error::busy);
    co_return std::expected<void, Failure>{};
}

std::int64_t Core::retry_after(std::string_view client) const {
    if (!throttle_) return Attempts::window;
    if (throttle_->shared) return Attempts::window;
    auto now = throttle_->clock();
    if (!now) return Attempts::window;
    return throttle_->attempts.retry_after(*now, client);
}

boost::asio::awaitable<std::expected<Core, Failure>> Core::local(
    const std::filesystem::path& path) {
    co_return co_await local(path, Options{});
}

boost::asio::awaitable<std::expected<Core, Failure>> Core::open(std::string_view address) {
    co_return co_await open(address, Options{});
}

// The public operations are the core's one exception boundary: whatever a
// library throws (in practice an allocation failure) becomes `internal` here.

boost::asio::awaitable<std::expected<Core, Failure>> Core::local(const std::filesystem::path& path,
                                                                 const Options& options) {
    try {
        auto name = utf8_path(path);
        if (!name)
            co_return std::unexpected(Failure{Error::invalid, "the path is not Unicode text"});
        co_return co_await open_store(store::sqlite_backend(std::move(*name), options.busy),
                                      options);
    } catch (const std::exception& e) {
        co_return failed(e);
    }
}

boost::asio::awaitable<std::expected<Core, Failure>> Core::open(std::string_view address,
                                                                const Options& options) {
    try {
        co_return co_await open_store(store::backend(address, options.busy), options);
    } catch (const std::exception& e) {
        co_return failed(e);
    }
}

boost::asio::awaitable<Outcome> Core::execute(std::string& slot, Action action,
                                              std::string_view client,
                                              std::optional<Clock::time_point> deadline) const {
    if (!pool_) co_return std::unexpected(Error::internal);
    try {
        Steps steps(*this, slot, client, deadline);
        co_return co_await std::visit([&](auto& kind) { return steps(kind); }, action);
    } catch (const std::exception& e) {
        co_return std::unexpected(
            Failure{Error::internal, std::string("the core threw: ") + e.what()});
    }
}

}  // namespace tovik
