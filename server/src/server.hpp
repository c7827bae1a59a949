// The HTTP side of tovik-server: listens, accepts connections up to the cap
// (closing the longest idle to make room), and on SIGINT or SIGTERM drains them.
// Each connection's session (session.hpp) routes its requests to the Api (api.hpp) or
// the page (page.hpp). One Server is shared by all of the runtime's threads.
// Its coroutines refer to it, so it ends its runtime when it goes (see
// Runtime::end): destroy it on a thread that is not the runtime's.
#pragma once

#include "api.hpp"
#include "policy.hpp"
#include "runtime.hpp"
#include "session.hpp"
#include "settings.hpp"
#include "tovik/core.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tovik::server {

class Server {
  public:
    Server(Runtime& runtime, const Core& core, ServerSettings settings);
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Binds and listens; the error when the address cannot be taken.
    boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
    unsigned short port() const { return port_; }
    // "http://HOST:PORT", as listened on.
    const std::string& origin() const { return origin_; }

    // Accepts until SIGINT or SIGTERM, then drains and calls `stopped` with
    // whether every connection finished in time.
    void start(std::function<void(bool clean)> stopped);

  private:
    boost::asio::awaitable<void> accept();
    void make_room();
    boost::asio::awaitable<void> serve(std::shared_ptr<Session> connection);
    boost::asio::awaitable<void> stop(int signal);

    Runtime& runtime_;
    ServerSettings settings_;
    Policy policy_;
    Api api_;
    std::atomic<bool> stopping_{false};
    Site site_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::signal_set signals_;
    unsigned short port_ = 0;
    std::string origin_;
    std::function<void(bool)> stopped_;

    std::mutex connections_mutex_;
    std::unordered_map<Session*, std::weak_ptr<Session>> connections_;
    std::size_t closing_ = 0;  // connections told to close, still in the map
    bool full_ = false;        // at the cap with none to close, logged once
};

}  // namespace tovik::server
