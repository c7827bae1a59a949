// The HTTP side of tovik-server: accepts connections, serves the embedded page
// and passes POST /api/workspace to the Core.
#pragma once

#include "runtime.hpp"
#include "tovik/core.hpp"
#include "tovik/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovik::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Settings {
    std::string origin;  // "http://127.0.0.1:8080", as listened on
    bool temporary = false;
    bool secure_cookie = false;
    std::size_t header_limit = 16 * 1024;
    std::size_t body_limit = 64 * 1024;
    std::size_t max_connections = 512;
    std::chrono::seconds read_timeout{15};  // one whole request, from its first byte
    std::chrono::seconds idle_timeout{30};  // between requests on a kept-alive connection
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
    unsigned short port() const;
    void set_origin(std::string origin) { settings_.origin = std::move(origin); }
    const std::string& origin() const { return settings_.origin; }

    // Accepts until SIGINT or SIGTERM, then drains and calls `stopped` with
    // whether every connection finished in time.
    void start(std::function<void(bool clean)> stopped);

    // Answers one request (exposed for the connection loop).
    boost::asio::awaitable<Response> handle(Request request, bool too_large);

  private:
    struct Connection;
    // One action waiting its turn on a token's lane.
    struct Job {
        std::string* slot;
        Action action;
        Outcome outcome = std::unexpected(Error::internal);
        Semaphore done{0};  // released once `outcome` is set
    };
    // The actions of one token, in arrival order; present while it has work.
    struct Lane {
        std::deque<Job*> queue;
    };

    boost::asio::awaitable<void> accept();
    boost::asio::awaitable<void> serve(std::shared_ptr<Connection> connection);
    boost::asio::awaitable<void> stop();
    boost::asio::awaitable<Response> api(const Request& request, bool too_large);
    Response page(const Request& request) const;
    boost::asio::awaitable<Outcome> run(std::string& slot, Action action);
    boost::asio::awaitable<void> drain(std::string token, std::shared_ptr<Lane> lane);
    boost::asio::awaitable<Outcome> execute(std::string& slot, Action action) const;
    bool allowed_origin(const Request& request) const;
    void finish(Response& response, const Request& request) const;

    Runtime& runtime_;
    const Core& core_;
    Settings settings_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    std::function<void(bool)> stopped_;
    std::atomic<bool> stopping_{false};

    std::mutex connections_mutex_;
    std::unordered_map<Connection*, std::weak_ptr<Connection>> connections_;

    std::mutex lanes_mutex_;
    std::unordered_map<std::string, std::shared_ptr<Lane>> lanes_;
};

}  // namespace tovik::server
