// One client connection's session: reads its requests one at a time, answers each (the
// API or the page), and ends with a linger that lets the last answer arrive.
// Its coroutines run on the connection's own executor, one thread; only
// `waiting`, `closing` and `cancel_if_waiting` are for other threads.
#pragma once

#include "api.hpp"
#include "deadlines.hpp"
#include "http.hpp"
#include "policy.hpp"
#include "reader.hpp"
#include "settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tovik::server {

// What every connection of one server shares.
struct Site {
    const ServerSettings& settings;
    const Policy& policy;
    Api& api;
    const std::atomic<bool>& stopping;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    using Clock = std::chrono::steady_clock;

    // `deadlines`: those of the socket's own io_context.
    Session(boost::asio::ip::tcp::socket socket, const Site& site, Peer peer, Deadlines& deadlines);

    // Serves requests until the peer goes, a request cannot be read, a response
    // says close, the server stops, or the server closes it to make room.
    boost::asio::awaitable<void> serve();

    const Peer peer;
    // Told to make room; set and read under the server's connection lock.
    std::atomic<bool> closing{false};
    // Whether it is waiting for a request rather than handling one, and since
    // when (steady clock ticks); read by other threads to pick one to close.
    bool waiting() const { return waiting_since() != 0; }
    Clock::rep waiting_since() const { return waiting_since_.load(std::memory_order_relaxed); }
    // Closes the connection if, once on its own thread, it is waiting.
    void cancel_if_waiting();
    auto get_executor() { return socket_.get_executor(); }

  private:
    struct Incoming;

    boost::asio::awaitable<std::optional<Incoming>> read();
    boost::asio::awaitable<bool> respond(Incoming& incoming);
    boost::asio::awaitable<void> linger();
    boost::asio::awaitable<bool> receive();
    boost::asio::awaitable<Response> route(Request& request, bool too_large);
    // `shared`: the size of a body sent from `shared_body_` instead.
    void complete(Response& response, bool head, std::size_t shared = 0) const;
    const std::string& header(const Response& response);
    void log_access(const Incoming& incoming, unsigned status, std::size_t bytes) const;

    const Site& site_;
    boost::asio::ip::tcp::socket socket_;
    // The deadline of the read or write under way: passed, it closes the
    // socket, and the operation fails.
    Deadline deadline_;
    Reader reader_;
    bool linger_ = false;  // input may be left unread
    std::string wire_;     // the last response's header as written
    // The answer's body when the page keeps it (see PageAnswer).
    std::string_view shared_body_;
    std::atomic<Clock::rep> waiting_since_;
};

}  // namespace tovik::server
