/*
 * Accepts connections, keeps them within a cap and drains them when the server stops. The accept
 * loop and the stop both run on the acceptor's executor, while a connection's coroutine runs on
 * the context its socket was accepted for. They meet in the table of connections and its count of
 * closing ones, both guarded by one mutex. A connection is entered before its coroutine starts and
 * removed when that ends, so the stop knows it is finished when the table is empty. Call listen
 * before start.
 */
#include "server.hpp"

#include "boundary.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <signal.h>
#include <string.h>

#include <vector>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as the first element of the awaited tuple instead of being thrown, so a failed
// accept or wait is handled inside its loop.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string signal_name(int number) {
    // Gives the name without its prefix, "TERM" for SIGTERM, and null for a number it doesn't
    // know.
    const char* name = sigabbrev_np(number);
    return name ? std::string("SIG") + name : "signal " + std::to_string(number);
}

}  // namespace

Server::Server(Runtime& runtime, const Core& core, ServerSettings settings)
    : runtime_(runtime),
      settings_(std::move(settings)),
      policy_(settings_.host, settings_.public_origin, settings_.trusted_proxy,
              settings_.secure_cookie),
      api_(runtime, core, settings_, policy_),
      site_{settings_, policy_, api_, stopping_},
      acceptor_(runtime.main()),
      signals_(acceptor_.get_executor(), SIGINT, SIGTERM) {}

// A connection still open (or a stop still draining) has a coroutine frame in
// the runtime whose guard takes it off the books: those frames end here, while
// the books, the Api and the settings they refer to are still there.
Server::~Server() {
    runtime_.end();
}

// Each step runs only if the ones before it succeeded, so ec holds the first failure.
beast::error_code Server::listen(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Read back from the socket, because an endpoint with port 0 leaves the choice to the system;
    // the origin below needs the real number.
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        // Closed without passing ec, which would overwrite the error to be returned.
        acceptor_.close();
        return ec;
    }
    origin_ = "http://" + settings_.host + ":" + std::to_string(port_);
    policy_.listening(origin_);
    return ec;
}

void Server::start(std::function<void(bool)> stopped) {
    stopped_ = std::move(stopped);
    const Log& log = settings_.log;
    // A server that no longer accepts stops, rather than stay up and deaf.
    asio::co_spawn(acceptor_.get_executor(), accept(), Boundary(log, "the accept loop", [this] {
                       // Signal 0 stands for a stop without a signal: the log line then leaves out
                       // the "on ..." part.
                       asio::co_spawn(acceptor_.get_executor(), stop(0),
                                      Boundary(settings_.log, "the stop"));
                   }));
    signals_.async_wait([this, &log](const beast::error_code& ec, int signal) {
        Boundary(log, "the signal handler").run([&] {
            if (!ec)
                asio::co_spawn(acceptor_.get_executor(), stop(signal), Boundary(log, "the stop"));
        });
    });
}

asio::awaitable<void> Server::accept() {
    while (!stopping_) {
        make_room();
        // Chosen before the accept, because the new socket is tied to this context and can't move
        // to another later.
        auto& io = runtime_.next();
        auto [ec, socket] = co_await acceptor_.async_accept(io, use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            // Out of descriptors and the like: back off a little instead of spinning.
            settings_.log.repeated(Burst::refused, Level::warning,
                                   "cannot accept a connection: " + ec.message());
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        beast::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        // The peer has already gone; the socket closes as it leaves scope, before anything was
        // entered in the table.
        if (peer_ec) continue;
        auto connection = std::make_shared<Session>(std::move(socket), site_, Peer(peer.address()),
                                                    asio::use_service<Deadlines>(io));
        {
            // Entered before the coroutine is spawned on another thread: a connection that ended
            // at once would otherwise be erased first and then added for good.
            std::lock_guard lock(connections_mutex_);
            connections_.emplace(connection.get(), connection);
        }
        // Executor and boundary are taken from the connection here, since the spawn below moves
        // the pointer away.
        auto executor = connection->get_executor();
        // Where a connection's failure stops: it ends that connection only.
        Boundary boundary(settings_.log, "the connection from " + connection->peer.address);
        asio::co_spawn(executor, serve(std::move(connection)), std::move(boundary));
    }
}

// At the cap, the connection that has waited longest for a request is closed
// before another is accepted: held idle or trickling connections then cost a
// newcomer nothing but their own place.
void Server::make_room() {
    // Lines are collected under the lock and logged after it, so that logging never holds up
    // connections that are leaving.
    std::vector<std::string> lines;
    {
        std::lock_guard lock(connections_mutex_);
        // Connections told to close stay in the table until their coroutines end, so they are
        // subtracted: with a cap of 100, 101 entries of which 1 is closing count as 100, and one
        // more must go.
        while (connections_.size() - closing_ >= settings_.max_connections) {
            std::shared_ptr<Session> oldest;
            Clock::rep oldest_since = 0;
            for (auto& [raw, weak] : connections_) {
                if (raw->closing.load(std::memory_order_relaxed)) continue;
                Clock::rep since = raw->waiting_since();
                // Zero means the connection isn't waiting. Otherwise the smallest start time wins,
                // and on a tie the first one found stays.
                if (since == 0 || (oldest && since >= oldest_since)) continue;
                if (auto connection = weak.lock()) {
                    oldest = std::move(connection);
                    oldest_since = since;
                }
            }
            if (!oldest) {
                // Every connection is busy with a request: none is closed.
                if (!std::exchange(full_, true))
                    lines.push_back("at the cap of " + std::to_string(settings_.max_connections) +
                                    " connections, every one busy with a request: none closed");
                break;
            }
            // Flag and count change together under the lock: the flag keeps the next pass from
            // choosing this connection again, and tells Leave to take one off the count.
            oldest->closing = true;
            ++closing_;
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                Clock::now().time_since_epoch() - Clock::duration(oldest_since));
            lines.push_back("closing the connection from " + oldest->peer.address + ", idle " +
                            std::to_string(idle.count()) + " ms, to make room at the cap of " +
                            std::to_string(settings_.max_connections) + " connections");
            oldest->cancel_if_waiting();
        }
        // Once there is room again, the next time all are busy is logged anew; until then it is
        // logged once.
        if (connections_.size() - closing_ < settings_.max_connections) full_ = false;
    }
    for (auto& line : lines) settings_.log.repeated(Burst::evictions, Level::warning, line);
}

asio::awaitable<void> Server::serve(std::shared_ptr<Session> connection) {
    // However the connection ends, it leaves the books.
    struct Leave {
        Server& server;
        Session* connection;
        // Runs before the coroutine's parameter releases the session, so the raw pointers in the
        // table are still valid for whoever holds the lock.
        ~Leave() {
            std::lock_guard lock(server.connections_mutex_);
            if (connection->closing) --server.closing_;
            server.connections_.erase(connection);
        }
    } leave{*this, connection.get()};
    co_await connection->serve();
}

asio::awaitable<void> Server::stop(int signal) {
    // Only the first call goes on; a later one, from a signal or the end of the accept loop,
    // returns without logging or reporting twice.
    if (stopping_.exchange(true)) co_return;
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::size_t busy = 0;
    {
        // Idle connections close now; busy ones close after their response.
        std::lock_guard lock(connections_mutex_);
        for (auto& [raw, weak] : connections_) {
            if (auto connection = weak.lock()) {
                if (!connection->waiting()) ++busy;
                connection->cancel_if_waiting();
            }
        }
    }
    settings_.log.notice("stopping" + (signal ? " on " + signal_name(signal) : std::string()) +
                         ": " + std::to_string(busy) + " requests in flight");
    auto deadline = std::chrono::steady_clock::now() + settings_.drain_timeout;
    asio::steady_timer timer(acceptor_.get_executor());
    bool clean = false;
    std::size_t left = 0;
    while (true) {
        {
            // Held only for the count and released before the wait below, since ending connections
            // need the same mutex to leave the table.
            std::lock_guard lock(connections_mutex_);
            clean = connections_.empty();
            left = 0;
            for (auto& [raw, weak] : connections_) left += raw->waiting() ? 0 : 1;
        }
        if (clean || std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(use_tuple);
    }
    // With 5 busy at the start and 2 left, 3 were drained. An idle connection may have turned busy
    // after the first count, making left the larger; the unsigned difference would then wrap, so
    // it is 0.
    std::size_t drained = busy > left ? busy - left : 0;
    if (clean)
        settings_.log.notice("stopped: " + std::to_string(drained) + " requests drained");
    else
        settings_.log.warning("stopped: " + std::to_string(drained) + " requests drained, " +
                              std::to_string(left) + " still running after " +
                              std::to_string(settings_.drain_timeout.count()) + " s");
    if (stopped_) stopped_(clean);
}

}  // namespace tovik::server
