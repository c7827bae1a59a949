#include "tovik/core.hpp"

#include "store.hpp"
#include "tovik/auth.hpp"
#include "tovik/workspace.hpp"
#include "utf8.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

namespace tovik {

namespace {

constexpr std::int64_t session_lifetime = 28800;

constexpr std::string_view sqlite_scheme = "sqlite:";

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

// The parts of an action that are settled before its transaction begins.
struct Checked {
    std::string username;
    std::string_view name;
    std::string hash;
    std::string account;
};

using Result = std::expected<std::optional<View>, Error>;

class Run {
  public:
    Run(store::Connection& c, const std::string& digest) : c_(c), digest_(digest) {}

    std::optional<std::string> token;

    Result operator()(action::Current&) { return resolve(true); }

    Result operator()(action::Register& a) {
        auto account = auth::random();
        auto inserted = c_.run(
            "INSERT INTO accounts(id,username,display_name,password_hash) VALUES ($1,$2,$3,$4)",
            account, checked.username, checked.name, checked.hash);
        if (!inserted)
            return std::unexpected(c_.code() == SQLITE_CONSTRAINT_UNIQUE ? Error::taken
                                                                         : Error::internal);
        auto space = workspace::create(c_, account, a.workspace);
        if (!space) return std::unexpected(space.error());
        return open_session(account, *space);
    }

    Result operator()(action::Login&) {
        std::string space;
        auto chosen = c_.one(
            "SELECT workspace_id FROM memberships WHERE account_id=$1 "
            "ORDER BY preferred DESC,workspace_id LIMIT 1",
            [&](const store::Row& row) { space = row.text(0); }, checked.account);
        if (!chosen) return std::unexpected(Error::internal);
        return open_session(checked.account, space);
    }

    Result operator()(action::Logout&) { return std::unexpected(Error::internal); }

    Result operator()(action::Profile& a) {
        if (auto r = resolve(false); !r) return r;
        auto name = auth::label(a.name);
        if (!name) return std::unexpected(name.error());
        if (!c_.run("UPDATE accounts SET display_name=$1 WHERE id=$2", *name, account_))
            return std::unexpected(Error::internal);
        return view();
    }

    Result operator()(action::Create& a) {
        if (auto r = resolve(false); !r) return r;
        auto space = workspace::create(c_, account_, a.name);
        if (!space) return std::unexpected(space.error());
        return move_to(*space);
    }

    Result operator()(action::Switch& a) {
        if (auto r = resolve(false); !r) return r;
        return move_to(a.id);
    }

    Result operator()(action::Rename& a) {
        if (auto r = resolve(false); !r) return r;
        if (!owner_ || a.id != active_) return std::unexpected(Error::forbidden);
        auto name = auth::label(a.name);
        if (!name) return std::unexpected(name.error());
        if (!c_.run("UPDATE workspaces SET name=$1 WHERE id=$2", *name, a.id))
            return std::unexpected(Error::internal);
        if (auto done = workspace::record(c_, a.id, workspace::renamed); !done)
            return std::unexpected(done.error());
        return view();
    }

    Result operator()(action::Shortcuts& a) {
        if (auto r = resolve(false); !r) return r;
        if (!owner_ || a.id != active_) return std::unexpected(Error::forbidden);
        if (auto done = workspace::personalize(c_, a.id, a.pages); !done)
            return std::unexpected(done.error());
        return view();
    }

    Checked checked;

  private:
    // Finds the caller's live session; for `current` a missing one is no view.
    Result resolve(bool current) {
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        auto found = c_.first(
            "SELECT s.account_id,s.workspace_id,m.role FROM sessions s "
            "JOIN memberships m ON m.account_id=s.account_id AND m.workspace_id=s.workspace_id "
            "WHERE digest=$1 AND expires_at>$2",
            [&](const store::Row& row) {
                account_ = row.text(0);
                active_ = row.text(1);
                owner_ = row.text(2) == "owner";
            },
            digest_, *now);
        if (!found) return std::unexpected(Error::internal);
        if (!*found) {
            if (current) return std::optional<View>{};
            return std::unexpected(Error::unauthorized);
        }
        if (current) return view();
        return std::optional<View>{};
    }

    Result view() {
        auto v = workspace::view(c_, account_, active_);
        if (!v) return std::unexpected(v.error());
        return std::optional<View>(std::move(*v));
    }

    Result move_to(std::string_view target) {
        auto moved = c_.run(
            "UPDATE sessions SET workspace_id=$1 WHERE digest=$2 AND EXISTS "
            "(SELECT 1 FROM memberships WHERE account_id=$3 AND workspace_id=$4)",
            target, digest_, account_, target);
        if (!moved) return std::unexpected(Error::internal);
        if (*moved != 1) return std::unexpected(Error::forbidden);
        // Cleared first: an account has at most one preferred membership.
        if (!c_.run("UPDATE memberships SET preferred=0 WHERE account_id=$1 AND preferred=1",
                    account_) ||
            !c_.run("UPDATE memberships SET preferred=1 WHERE account_id=$1 AND workspace_id=$2",
                    account_, target))
            return std::unexpected(Error::internal);
        active_ = target;
        return view();
    }

    Result open_session(std::string_view account, std::string_view space) {
        std::string fresh = auth::random();
        auto now = auth::now();
        if (!now) return std::unexpected(Error::internal);
        if (!c_.run("DELETE FROM sessions WHERE digest=$1 OR expires_at<=$2", digest_, *now))
            return std::unexpected(Error::internal);
        auto later = auth::now();
        if (!later) return std::unexpected(Error::internal);
        if (!c_.run("INSERT INTO sessions(digest,account_id,workspace_id,expires_at) "
                    "VALUES ($1,$2,$3,$4)",
                    auth::digest(fresh), account, space, *later + session_lifetime))
            return std::unexpected(Error::internal);
        account_ = account;
        active_ = space;
        token = std::move(fresh);
        return view();
    }

    store::Connection& c_;
    const std::string& digest_;
    std::string account_;
    std::string active_;
    bool owner_ = false;
};

boost::asio::awaitable<std::expected<store::Lease, Error>> lease(store::Pool& pool) {
    auto lease = pool.try_lease();
    if (lease && !*lease) lease = co_await pool.lease();
    co_return lease;
}

boost::asio::awaitable<Outcome> perform(const Core& core, std::string& slot, Action& action) {
    const std::string digest = auth::digest(slot);
    Checked checked;

    if (std::holds_alternative<action::Logout>(action)) {
        auto lease = core.pool->try_lease();
        if (lease && !*lease) lease = co_await core.pool->lease();
        if (!lease) co_return std::unexpected(Error::internal);
        if (!(*lease)->run("DELETE FROM sessions WHERE digest=$1", digest))
            co_return std::unexpected(Error::internal);
        lease->reset();
        slot.clear();
        co_return std::nullopt;
    }
    if (auto* a = std::get_if<action::Register>(&action)) {
        if (auto admitted = core.throttle(); !admitted) co_return std::unexpected(admitted.error());
        auto username = auth::username(a->username);
        if (!username) co_return std::unexpected(username.error());
        auto name = auth::label(a->name);
        if (!name) co_return std::unexpected(name.error());
        if (auto space = auth::label(a->workspace); !space)
            co_return std::unexpected(space.error());
        auto hash = co_await auth::password(std::move(a->password), std::nullopt);
        if (!hash) co_return std::unexpected(hash.error());
        checked.username = std::move(*username);
        checked.name = *name;
        checked.hash = std::move(*hash);
    } else if (auto* a = std::get_if<action::Login>(&action)) {
        if (auto admitted = core.throttle(); !admitted) co_return std::unexpected(admitted.error());
        auto username = auth::username(a->username);
        if (!username) co_return std::unexpected(username.error());
        std::optional<std::string> stored;
        {
            auto lease = core.pool->try_lease();
            if (lease && !*lease) lease = co_await core.pool->lease();
            if (!lease) co_return std::unexpected(Error::internal);
            auto found = (*lease)->first(
                "SELECT id,password_hash FROM accounts WHERE username=$1",
                [&](const store::Row& row) {
                    checked.account = row.text(0);
                    stored.emplace(row.text(1));
                },
                *username);
            if (!found) co_return std::unexpected(Error::internal);
        }  // the connection is not held while the hash is computed
        const bool known = stored.has_value();
        auto verified = co_await auth::password(std::move(a->password), std::move(stored));
        if (!verified) co_return std::unexpected(verified.error());
        if (!known) co_return std::unexpected(Error::credentials);
    }

    auto lease = core.pool->try_lease();
    if (lease && !*lease) lease = co_await core.pool->lease();
    if (!lease) co_return std::unexpected(Error::internal);
    auto transaction = store::Transaction::begin(std::move(*lease));
    if (!transaction) co_return std::unexpected(Error::internal);

    Run run(transaction->connection(), digest);
    run.checked = std::move(checked);
    Result result = std::visit(run, action);
    if (!result) co_return result;  // rolled back as the transaction ends
    if (!*result) {
        slot.clear();  // `current` without a live session
        co_return result;
    }
    if (!transaction->commit()) co_return std::unexpected(Error::internal);
    if (run.token) slot = std::move(*run.token);
    co_return result;
}

}  // namespace

std::expected<void, Error> Attempts::admit(std::int64_t now) {
    std::lock_guard lock(mutex_);
    std::erase_if(times_, [&](std::int64_t t) { return t <= now - window; });
    if (times_.size() >= limit) return std::unexpected(Error::busy);
    times_.push_back(now);
    return {};
}

std::expected<void, Error> Core::throttle() const {
    auto now = auth::now();
    if (!now) return std::unexpected(Error::internal);
    return attempts->admit(*now);
}

boost::asio::awaitable<std::expected<Core, Error>> Core::local(const std::filesystem::path& path) {
    // The path's UTF-8 text, which SQLite takes on every platform. Windows keeps
    // paths as UTF-16, so they are converted (a lone surrogate is no Unicode
    // text); elsewhere the bytes are taken as they are and checked.
    std::string bytes;
    bool unicode = true;
    try {
        const std::u8string text = path.u8string();
        bytes.assign(text.begin(), text.end());
    } catch (const std::exception&) {
        unicode = false;
    }
    if (!unicode || !utf8::count(bytes)) co_return std::unexpected(Error::invalid);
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
    co_return co_await open(address);
}

boost::asio::awaitable<std::expected<Core, Error>> Core::open(std::string_view address) {
    try {
        // SQLite is the only kind of store; its pool holds one connection.
        if (!address.starts_with(sqlite_scheme)) co_return std::unexpected(Error::internal);
        auto rest = address.substr(sqlite_scheme.size());
        auto question = rest.find('?');
        auto path = decode(rest.substr(0, question));
        if (!path || path->empty()) co_return std::unexpected(Error::internal);
        store::Settings settings;
        if (question != std::string_view::npos) {
            auto query = rest.substr(question + 1);
            // mode=rwc (read, write, create) is the only parameter understood.
            if (query != "mode=rwc") co_return std::unexpected(Error::internal);
        }
        auto pool = std::make_shared<store::Pool>(std::move(*path), std::move(settings));
        {
            auto first = co_await lease(*pool);
            if (!first) co_return std::unexpected(Error::internal);
        }
        {
            auto connection = co_await lease(*pool);
            if (!connection) co_return std::unexpected(Error::internal);
            if (!store::migrate(**connection)) co_return std::unexpected(Error::internal);
        }
        Core core;
        core.pool = std::move(pool);
        core.attempts = std::make_shared<Attempts>();
        co_return core;
    } catch (const std::exception&) {
        co_return std::unexpected(Error::internal);
    }
}

boost::asio::awaitable<Outcome> Core::execute(std::string& slot, Action action) const {
    try {
        co_return co_await perform(*this, slot, action);
    } catch (const std::exception&) {
        co_return std::unexpected(Error::internal);
    }
}

}  // namespace tovik
