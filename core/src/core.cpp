#include "tovik/core.hpp"

#include "attempts.hpp"
#include "store/migrations.hpp"
#include "store/pool.hpp"
#include "store/postgres.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"
#include "tovik/auth.hpp"
#include "utf8.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovik {

namespace {

namespace asio = boost::asio;

constexpr std::string_view sqlite_scheme = "sqlite:";
// libpq's connection URIs, taken as they are.
constexpr std::string_view postgres_schemes[] = {"postgresql://", "postgres://"};

// A PostgreSQL store has 8 connections, so that 8 statements can be in flight.
constexpr std::size_t postgres_connections = 8;

// A write that PostgreSQL broke off to end a deadlock is run again this many
// times in all before `internal`.
constexpr int write_attempts = 3;

bool alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hex(text[i + 1]), low = hex(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A connection from the pool: at once when one is free (skipping the wait's
// own coroutines), else in line for up to the pool's wait.
asio::awaitable<std::expected<store::Lease, Error>> lease(store::Pool& pool) {
    auto leased = pool.try_lease();
    if (leased && !*leased) leased = co_await pool.lease();
    co_return leased;
}

// A connection with the call's one transaction begun on it. The lease is taken
// as `lease` does, but inline: one coroutine frame fewer on every action's path.
asio::awaitable<std::expected<store::Transaction, Error>> begin(store::Pool& pool,
                                                                store::Access access) {
    auto leased = pool.try_lease();
    if (leased && !*leased) leased = co_await pool.lease();
    if (!leased) co_return std::unexpected(leased.error());
    co_return store::Transaction::begin(std::move(*leased), access);
}

// The signed-in account and the workspace its view shows.
struct Session {
    std::string account;
    std::string active;
    bool owner = false;
};

}  // namespace

struct Core::Throttle {
    Attempts attempts;  // the process's own lists, where the store keeps none
    std::function<std::expected<std::int64_t, Error>()> clock;
    const store::Dialect* dialect = nullptr;
    // Admissions through the store since it last forgot lapsed clients.
    std::atomic<unsigned> since_forget{0};
};

// Carries out one action for one caller. Each kind has its steps below; they
// share the caller's token digest, the start and the finish of a transaction.
class Core::Steps {
  public:
    // No token, no digest: it would match no session, and the desktop program
    // (signed out at every start) then needs no cryptography to start.
    Steps(const Core& core, std::string& slot, std::string_view client)
        : core_(core),
          slot_(slot),
          client_(client),
          digest_(slot.empty() ? std::string() : auth::digest(slot)) {}

    // The one action that only reads: another process's write lock does not
    // stop it, so it does not take one.
    asio::awaitable<Outcome> operator()(action::Current&) {
        auto transaction = co_await begin(*core_.pool_, store::Access::read);
        if (!transaction) co_return std::unexpected(transaction.error());
        auto session = live_session(**transaction, (*transaction)->dialect().session_for_read);
        if (!session) co_return std::unexpected(session.error());
        if (!*session) {
            slot_.clear();  // nothing was written: rolled back as the transaction ends
            co_return std::nullopt;
        }
        co_return finish(*transaction, **session);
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

        co_return co_await write([&](store::Connection& c) -> std::expected<Opened, Error> {
            Session session{auth::random(), {}, true};
            if (!c.run("INSERT INTO accounts(id,username,display_name,password_hash) "
                       "VALUES ($1,$2,$3,$4)",
                       session.account, *username, *name, *hash))
                return std::unexpected(c.unique_violation() ? Error::taken : Error::internal);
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
            auto leased = co_await lease(*core_.pool_);
            if (!leased) co_return std::unexpected(leased.error());
            auto found = (*leased)->first(
                "SELECT id,password_hash FROM accounts WHERE username=$1",
                [&](const store::Row& row) {
                    session.account = row.text(0);
                    stored.emplace(row.text(1));
                },
                *username);
            if (!found) co_return std::unexpected(Error::internal);
        }
        // Without an account a fresh hash is computed and thrown away, so an
        // unknown name takes as long as a wrong password.
        const bool known = stored.has_value();
        auto verified = co_await auth::password(std::move(a.password), std::move(stored));
        if (!verified) co_return std::unexpected(verified.error());
        if (!known) co_return std::unexpected(Error::credentials);

        co_return co_await write([&](store::Connection& c) -> std::expected<Opened, Error> {
            if (auto lock = c.dialect().lock_account;
                !lock.empty() && !c.run(lock, session.account))
                return std::unexpected(Error::internal);
            Opened opened{session, {}};
            auto chosen = c.one(
                "SELECT workspace_id FROM memberships WHERE account_id=$1 "
                "ORDER BY preferred DESC,workspace_id LIMIT 1",
                [&](const store::Row& row) { opened.session.active = row.text(0); },
                session.account);
            if (!chosen) return std::unexpected(Error::internal);
            auto token = open_session(c, opened.session);
            if (!token) return std::unexpected(token.error());
            opened.token = std::move(*token);
            return opened;
        });
    }

    asio::awaitable<Outcome> operator()(action::Logout&) {
        auto leased = co_await lease(*core_.pool_);
        if (!leased) co_return std::unexpected(leased.error());
        if (!(*leased)->run("DELETE FROM sessions WHERE digest=$1", digest_))
            co_return std::unexpected(Error::internal);
        slot_.clear();
        co_return std::nullopt;
    }

    asio::awaitable<Outcome> operator()(action::Profile& a) {
        return as_signed_in([&](store::Connection& c, Session& session) -> Step {
            auto name = auth::label(a.name);
            if (!name) return std::unexpected(name.error());
            if (!c.run("UPDATE accounts SET display_name=$1 WHERE id=$2", *name, session.account))
                return std::unexpected(Error::internal);
            return {};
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
            if (!c.run("UPDATE workspaces SET name=$1 WHERE id=$2", *name, a.id))
                return std::unexpected(Error::internal);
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
    using Step = std::expected<void, Error>;

    // A session that a write opened, and the token that is to name it.
    struct Opened {
        Session session;
        std::string token;
    };

    // One write transaction: `steps(Connection&)` gives the session whose view
    // ends the action (`Opened` when they opened it), then the view is assembled
    // and the whole committed. A failed step rolls back; one that a concurrent
    // transaction broke off (a deadlock) runs again from the start.
    template <typename Steps>
    asio::awaitable<Outcome> write(Steps steps) {
        for (int attempt = 1;; ++attempt) {
            auto transaction = co_await begin(*core_.pool_, store::Access::write);
            if (!transaction) co_return std::unexpected(transaction.error());
            auto done = steps(**transaction);
            if (done) {
                if constexpr (std::is_same_v<typename decltype(done)::value_type, Opened>)
                    co_return finish(*transaction, done->session, std::move(done->token));
                else
                    co_return finish(*transaction, *done);
            }
            if (attempt == write_attempts || !(*transaction)->retryable())
                co_return std::unexpected(done.error());
        }
    }

    // Every action of a signed-in caller: one transaction, the caller's live
    // session, the kind's own writes, then the view. A failed step rolls back.
    template <typename Change>
    asio::awaitable<Outcome> as_signed_in(Change change) {
        return write([this, change](store::Connection& c) -> std::expected<Session, Error> {
            // Where the store does not run one write at a time, the account's
            // writes are, from here on; the session is then read as it stands.
            if (auto lock = c.dialect().lock_session_account;
                !lock.empty() && !c.run(lock, digest_))
                return std::unexpected(Error::internal);
            auto session = signed_in(c);
            if (!session) return std::unexpected(session.error());
            if (auto done = change(c, *session); !done) return std::unexpected(done.error());
            return session;
        });
    }

    // The caller's session if it is live: not expired, its membership still there.
    std::expected<std::optional<Session>, Error> live_session(store::Connection& c,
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
        if (!found) return std::unexpected(Error::internal);
        if (!*found) return std::nullopt;
        return session;
    }

    // The caller's live session, or `unauthorized`, as a write reads it.
    std::expected<Session, Error> signed_in(store::Connection& c) const {
        auto session = live_session(c, c.dialect().session_for_write);
        if (!session) return std::unexpected(session.error());
        if (!*session) return std::unexpected(Error::unauthorized);
        return std::move(**session);
    }

    static bool owns_active(const Session& session, std::string_view workspace) {
        return session.owner && workspace == session.active;
    }

    // Makes `target` the session's active and the account's preferred workspace;
    // `forbidden` unless the account is a member of it.
    std::expected<void, Error> move_to(store::Connection& c, Session& session,
                                       std::string_view target) const {
        // No stored identifier holds a NUL byte, and PostgreSQL takes no text
        // with one: it names no workspace of the account's.
        if (target.find('\0') != std::string_view::npos) return std::unexpected(Error::forbidden);
        auto moved = c.run(
            "UPDATE sessions SET workspace_id=$1 WHERE digest=$2 AND EXISTS "
            "(SELECT 1 FROM memberships WHERE account_id=$3 AND workspace_id=$4)",
            target, digest_, session.account, target);
        if (!moved) return std::unexpected(Error::internal);
        if (*moved != 1) return std::unexpected(Error::forbidden);
        // Cleared first: an account has at most one preferred membership.
        if (!c.run("UPDATE memberships SET preferred=0 WHERE account_id=$1 AND preferred=1",
                   session.account) ||
            !c.run("UPDATE memberships SET preferred=1 WHERE account_id=$1 AND workspace_id=$2",
                   session.account, target))
            return std::unexpected(Error::internal);
        session.active = target;
        return {};
    }

    // Replaces the caller's session (and purges expired ones) with a new one for
    // `session`; gives its token.
    std::expected<std::string, Error> open_session(store::Connection& c,
                                                   const Session& session) const {
        std::string token = auth::random();
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        if (!c.run("DELETE FROM sessions WHERE digest=$1 OR expires_at<=$2", digest_, *now))
            return std::unexpected(Error::internal);
        if (!c.run("INSERT INTO sessions(digest,account_id,workspace_id,expires_at) "
                   "VALUES ($1,$2,$3,$4)",
                   auth::digest(token), session.account, session.active,
                   *now + Core::session_lifetime))
            return std::unexpected(Error::internal);
        return token;
    }

    // Assembles the view inside the transaction and commits; only then does a
    // new token replace the slot's. Any failure rolls the whole call back.
    Outcome finish(store::Transaction& transaction, const Session& session,
                   std::optional<std::string> token = std::nullopt) {
        auto view = workspace::view(*transaction, session.account, session.active);
        if (!view) return std::unexpected(view.error());
        if (!transaction.commit()) return std::unexpected(Error::internal);
        if (token) slot_ = std::move(*token);
        return std::optional<View>(std::move(*view));
    }

    const Core& core_;
    std::string& slot_;
    std::string_view client_;
    const std::string digest_;
};

// Opens the store at `address` with `options`; on failure `cause` says why.
// The first connection is opened and migrated here, then kept by the pool, so
// a store locked by another process costs one busy timeout, not one per step.
asio::awaitable<std::expected<Core, Error>> Core::open_store(std::string_view address,
                                                             const Options& options,
                                                             std::string& cause) {
    store::Settings settings;
    settings.wait = options.wait;
    auto refuse = [&](std::string why) {
        cause = std::move(why);
        return std::unexpected(Error::internal);
    };
    const auto busy = options.busy;
    store::Opener opener;
    if (address.starts_with(sqlite_scheme)) {
        // One connection: SQLite runs one write at a time in any case.
        auto rest = address.substr(sqlite_scheme.size());
        auto question = rest.find('?');
        auto path = decode(rest.substr(0, question));
        if (!path || path->empty()) co_return refuse("no file name in the address");
        if (question != std::string_view::npos) {
            // mode=rwc (read, write, create) is the only parameter understood.
            if (rest.substr(question + 1) != "mode=rwc")
                co_return refuse("the address's only parameter can be mode=rwc");
        }
        settings.connections = 1;
        opener = [path = std::move(*path),
                  busy]() -> std::expected<std::unique_ptr<store::Connection>, store::Failure> {
            auto opened = store::SqliteConnection::open(path, busy);
            if (!opened) return std::unexpected(std::move(opened.error()));
            return std::move(*opened);
        };
    } else if (std::any_of(std::begin(postgres_schemes), std::end(postgres_schemes),
                           [&](std::string_view scheme) { return address.starts_with(scheme); })) {
        if (!store::postgres_available()) co_return refuse("this build has no PostgreSQL support");
        settings.connections = postgres_connections;
        opener = [text = std::string(address), busy, report = options.failure] {
            auto opened = store::open_postgres(text, busy, report);
            // A server that went away shows here, when the pool reconnects.
            if (!opened && report) report("PostgreSQL: " + opened.error().cause);
            return opened;
        };
    } else {
        co_return refuse("not a sqlite: or postgresql:// address");
    }
    auto first = opener();
    if (!first) co_return refuse(std::move(first.error().cause));
    if (auto migrated = store::migrate(**first); !migrated)
        co_return refuse(std::move(migrated.error().cause));
    const auto& dialect = (*first)->dialect();
    auto pool = std::make_shared<store::Pool>(std::move(opener), settings);
    pool->adopt(std::move(*first));
    Core core;
    core.pool_ = std::move(pool);
    core.throttle_ = std::make_shared<Throttle>();
    core.throttle_->dialect = &dialect;
    core.throttle_->clock = options.clock;
    if (!core.throttle_->clock) core.throttle_->clock = [] { return auth::now(); };
    core.workspaces_ = options.workspaces;
    co_return core;
}

namespace {

// The store address of the file at `path`, or nothing when the path is no
// Unicode text. SQLite takes UTF-8 on every platform. Windows keeps paths as
// UTF-16, so they are converted (a lone surrogate is no Unicode text);
// elsewhere the bytes are taken as they are and checked.
std::optional<std::string> local_address(const std::filesystem::path& path) {
    std::string bytes;
    try {
        const std::u8string text = path.u8string();
        bytes.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!utf8::count(bytes)) return std::nullopt;
    std::string address(sqlite_scheme);
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char c : bytes) {
        if (alphanumeric(c)) {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += digits[c >> 4];
            address += digits[c & 15];
        }
    }
    address += "?mode=rwc";
    return address;
}

// An open that threw: `internal`, with what was thrown as the cause.
std::unexpected<Error> failed(std::string& cause, const std::exception& e) {
    try {
        cause = e.what();
    } catch (const std::exception&) {
    }
    return std::unexpected(Error::internal);
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> Core::throttle(std::string_view client) const {
    if (!throttle_) co_return std::unexpected(Error::internal);
    auto now = throttle_->clock();
    if (!now) co_return std::unexpected(Error::internal);
    const auto& dialect = *throttle_->dialect;
    if (dialect.admit.empty()) co_return throttle_->attempts.admit(*now, client);

    // Kept in the store, so every server on it counts against one limit.
    auto leased = co_await lease(*pool_);
    if (!leased) co_return std::unexpected(leased.error());
    store::Connection& c = **leased;
    constexpr unsigned forget_every = 256;
    if (throttle_->since_forget.fetch_add(1, std::memory_order_relaxed) % forget_every == 0 &&
        !c.run(dialect.forget, *now - Attempts::window,
               static_cast<std::int64_t>(Attempts::clients_limit)))
        co_return std::unexpected(Error::internal);
    std::int64_t admitted = 0;
    auto done = c.one(
        dialect.admit, [&](const store::Row& row) { admitted = row.integer(0); }, client, *now,
        Attempts::window, static_cast<std::int64_t>(Attempts::limit));
    if (!done) co_return std::unexpected(Error::internal);
    if (!admitted) co_return std::unexpected(Error::busy);
    co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<Core, Error>> Core::local(const std::filesystem::path& path) {
    std::string cause;
    co_return co_await local(path, cause);
}

boost::asio::awaitable<std::expected<Core, Error>> Core::local(const std::filesystem::path& path,
                                                               std::string& cause) {
    co_return co_await local(path, cause, Options{});
}

boost::asio::awaitable<std::expected<Core, Error>> Core::open(std::string_view address) {
    std::string cause;
    co_return co_await open(address, cause);
}

boost::asio::awaitable<std::expected<Core, Error>> Core::open(std::string_view address,
                                                              std::string& cause) {
    co_return co_await open(address, cause, Options{});
}

// The public operations are the core's one exception boundary: whatever a
// library throws (in practice an allocation failure) becomes `internal` here.

boost::asio::awaitable<std::expected<Core, Error>> Core::local(const std::filesystem::path& path,
                                                               std::string& cause,
                                                               const Options& options) {
    try {
        auto address = local_address(path);
        if (!address) {
            cause = "the path is not Unicode text";
            co_return std::unexpected(Error::invalid);
        }
        co_return co_await open_store(*address, options, cause);
    } catch (const std::exception& e) {
        co_return failed(cause, e);
    }
}

boost::asio::awaitable<std::expected<Core, Error>> Core::open(std::string_view address,
                                                              std::string& cause,
                                                              const Options& options) {
    try {
        co_return co_await open_store(address, options, cause);
    } catch (const std::exception& e) {
        co_return failed(cause, e);
    }
}

boost::asio::awaitable<Outcome> Core::execute(std::string& slot, Action action,
                                              std::string_view client) const {
    if (!pool_) co_return std::unexpected(Error::internal);
    try {
        Steps steps(*this, slot, client);
        co_return co_await std::visit([&](auto& kind) { return steps(kind); }, action);
    } catch (const std::exception&) {
        co_return std::unexpected(Error::internal);
    }
}

}  // namespace tovik
