// The HTTP side of tovik-server: accepts connections, serves the embedded page
// and passes POST /api/workspace to the Core. One Server is shared by all of
// the runtime's threads.
#pragma once

#include "options.hpp"
#include "reader.hpp"
#include "runtime.hpp"
#include "tovik/core.hpp"
#include "tovik/turns.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovik::server {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Settings {
    std::string host = "127.0.0.1";  // the listened host as in a URL ("[::1]" for IPv6)
    std::optional<Origin> public_origin;
    std::optional<boost::asio::ip::address> trusted_proxy;
    bool temporary = false;
    bool secure_cookie = false;
    Budgets budgets;  // each request's, held by the reader
    std::size_t max_connections = 16384;
    std::size_t password_queue = 64;  // sign-ins and registrations under way at once
    // How long an action waits for its turn at the store: the store pool's wait
    // for its connection, which actions on the one store thread never reach.
    std::chrono::milliseconds store_wait{30'000};
    Timings timings;
    std::chrono::seconds write_timeout{30};
    std::chrono::seconds drain_timeout{5};  // for requests in flight when stopping
};

class Server {
  public:
    Server(Runtime& runtime, const Core& core, Settings settings);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens; the error when the address cannot be taken.
    boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short port() const { return port_; }
    // "http://HOST:PORT", as listened on.
    const std::string& origin() const { return origin_; }

    // Accepts until SIGINT or SIGTERM, then drains and calls `stopped` with
    // whether every connection finished in time.
    void start(std::function<void(bool clean)> stopped);

  private:
    struct Connection;
    // The turns of one token, present while it has actions queued or running.
    struct Lane {
        explicit Lane(const Core& core, boost::asio::any_io_executor store)
            : turns(core, std::move(store)) {}
        Turns turns;
        std::size_t users = 0;  // under lanes_mutex_
    };

    boost::asio::awaitable<void> accept();
    void make_room();
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<Response> handle(Request& request, bool too_large,
                                            const Connection& connection);
    boost::asio::awaitable<Response> api(Request& request, bool too_large,
                                         const Connection& connection);
    Response page(const Request& request) const;
    boost::asio::awaitable<Outcome> run(std::string& slot, Action action, std::string_view client,
                                        std::optional<std::string>& text);
    bool allowed_origin(const Request& request) const;
    bool own_host(std::string_view host) const;
    std::string client_of(const Request& request, const Connection& connection) const;
    void finish(Response& response, bool head) const;

    Runtime& runtime_;
    const Core& core_;
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    unsigned short port_ = 0;
    std::string origin_;
    std::function<void(bool)> stopped_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> password_actions_{0};

    std::mutex connections_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;
    std::size_t closing_ = 0;  // connections told to close, still in the map

    std::mutex lanes_mutex_;
    std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace tovik::server
