// What one Server is configured with: the command line's choices, the budgets
// and waits (which tests shorten) and the log. A plain value.
#pragma once

#include "log.hpp"
#include "options.hpp"
#include "reader.hpp"
#include "tovik/waits.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tovik::server {

struct ServerSettings {
    std::string host = "127.0.0.1";  // the listened host as in a URL ("[::1]" for IPv6)
    std::optional<Origin> public_origin;
    std::optional<boost::asio::ip::address> trusted_proxy;
    bool temporary = false;
    bool secure_cookie = false;
    Budgets budgets;  // each request's, held by the reader
    std::size_t max_connections = default_max_connections;
    std::size_t password_queue = 64;  // sign-ins and registrations under way at once
    // How long an action waits for its turn at the store: the store pool's wait
    // for a connection (which actions on SQLite's one store thread never reach;
    // on PostgreSQL more actions than connections wait there).
    std::chrono::milliseconds store_wait = pool_wait;
    // Whether an action may run on the connection thread that read it while
    // the store is free (none running or queued), sparing the hand-offs to the
    // store thread and back: for SQLite, whose work is brief and in process;
    // never for PostgreSQL, whose statements block their thread.
    bool store_here = false;
    Timings timings;
    std::chrono::seconds write_timeout{30};
    std::chrono::seconds drain_timeout{5};  // for requests in flight when stopping
    Log log;                                // lines go nowhere unless one is given
    bool access_log = false;                // a line per request
};

}  // namespace tovik::server
