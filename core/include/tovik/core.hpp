// The engine, Core: opens a store and carries out every Action against it.
// A Core is a pair of shared handles (copies share one store pool and one
// attempt throttle) and may be shared between threads: any number of execute
// and throttle calls may run at once. What must not be shared is a token slot:
// each execute call has its slot to itself until it completes.
#pragma once

#include "tovik/model.hpp"
#include "tovik/waits.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovik {

// The store file's name in a program's data folder (the desktop's, the
// server's).
inline constexpr std::string_view store_file_name = "workspace.sqlite3";

namespace store {
class Pool;
struct Backend;
}  // namespace store

class Core {
  public:
    // What a store is opened with. The defaults are the programs'; tests
    // shorten the waits and move the throttle's clock on.
    struct Options {
        // How long a caller waits in line for the store's connection.
        std::chrono::steady_clock::duration wait = pool_wait;
        // How long a statement waits while another connection or process
        // holds a lock it needs (SQLite's file, PostgreSQL's rows).
        std::chrono::milliseconds busy = busy_wait;
        // The time, in Unix seconds, by which the attempt throttle counts;
        // empty for the system's (`auth::now`).
        std::function<std::expected<std::int64_t, Error>()> clock;
        // Told, on the thread that met it, why a connection to a PostgreSQL
        // store could not be opened ("PostgreSQL: could not connect ..."): the
        // pool waits such failures out, so no action's outcome carries them.
        // (A failed action's cause comes with its outcome.) Empty: not told.
        std::function<void(std::string_view)> failure;
        // How many workspaces one account may belong to: creating one more is
        // `forbidden`. Far past what a person uses; it keeps one account's
        // views, and the store's time on them, from growing without end.
        std::size_t workspaces = 1000;
        // On SQLite, reads run one after another share one transaction, so
        // its lock and header read are paid once: at most `reads` of them, for
        // at most `reads_for` from the first one's start (1: each its own).
        std::size_t reads = 16;
        std::chrono::microseconds reads_for{500};
    };

    // Opens (creating and migrating on first use) the SQLite file at `path`, whose
    // folder must exist. `invalid` when the path is not UTF-8, else `internal`,
    // whose cause says why in words for the operator's message (the folder is
    // missing, the store is locked by another process, ...); it is never part
    // of what a client is told.
    static boost::asio::awaitable<std::expected<Core, Failure>> local(
        const std::filesystem::path& path);
    static boost::asio::awaitable<std::expected<Core, Failure>> local(
        const std::filesystem::path& path, const Options& options);

    // Opens the store named by a connection address: "sqlite:a%2Edb?mode=rwc"
    // (one connection, which must take a write), or a libpq connection URI
    // beginning "postgresql://" or "postgres://" or keyword=value string,
    // taken as it is (`postgres_connections`; PostgreSQL's own environment, password
    // and service files apply). A PostgreSQL store runs
    // its statements on the thread that holds the connection, which waits for
    // each answer. A failure says why as `local`'s does.
    static boost::asio::awaitable<std::expected<Core, Failure>> open(std::string_view address);
    static boost::asio::awaitable<std::expected<Core, Failure>> open(std::string_view address,
                                                                     const Options& options);

    // A Core with no store, as a placeholder: every action gives `internal`.
    Core() = default;

    // Carries out one action for the caller whose session token is in `slot`.
    // `slot` changes only after a successful commit (or logout / a lapsed current).
    // `client` names whose attempts the throttle counts: empty for the one list
    // shared by every caller (the desktop), else a list per client (a server's
    // client address). The caller keeps `slot` alive and unshared, and the bytes
    // of `client` alive, until the call completes.
    // `deadline`, when given, is when the caller's time is up (its arrival
    // plus the store's wait, say); else it is the store's wait from now. On
    // PostgreSQL an action still waiting for the database then ends
    // `internal`.
    boost::asio::awaitable<Outcome> execute(
        std::string& slot, Action action, std::string_view client = {},
        std::optional<std::chrono::steady_clock::time_point> deadline = {}) const;

    // Asks the attempt throttle to admit one sign-in or registration attempt of
    // `client` now: 24 a minute per list. `busy` when refused. A SQLite store's
    // lists are this process's; a PostgreSQL store keeps them in the database,
    // shared by every server on it.
    boost::asio::awaitable<std::expected<void, Failure>> throttle(
        std::string_view client = {}) const;

    // Seconds until the throttle would admit `client` again (0: now), for a
    // refused caller to wait. For a PostgreSQL store, whose lists are in the
    // database, the window's whole minute: never less than the real wait.
    std::int64_t retry_after(std::string_view client = {}) const;

    // How long a session lasts from sign-in or registration, in seconds. It is
    // never extended by use.
    static constexpr std::int64_t session_lifetime = 8 * 60 * 60;

    // How many connections a PostgreSQL store's pool holds: as many
    // statements can be in flight at once. (A SQLite store has one.)
    static constexpr std::size_t postgres_connections = 8;

  private:
    class Steps;  // one action's steps (core.cpp)
    static boost::asio::awaitable<std::expected<Core, Failure>> open_store(
        std::expected<store::Backend, std::string> backend, const Options& options);

    struct Throttle;  // the attempt lists and their clock (core.cpp)
    struct Lines;     // where one account's writes queue (core.cpp)
    struct Reads;     // SQLite's reads answered in one transaction (core.cpp)

    // Shared handles: copies of a Core are cheap and share them all.
    std::shared_ptr<store::Pool> pool_;
    std::shared_ptr<Throttle> throttle_;
    std::shared_ptr<Lines> lines_;
    std::shared_ptr<Reads> reads_;  // null on PostgreSQL
    std::size_t workspaces_ = Options{}.workspaces;
};

}  // namespace tovik
