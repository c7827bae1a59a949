// Who may call the API and whose attempts a request counts as: the Origin and
// Host checks, and the client address (the peer's, or behind the trusted proxy
// the one it forwarded). Fixed once listening; safe to share between threads.
#pragma once

#include "options.hpp"
#include "reader.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovik::server {

// The far end of one connection.
struct Peer {
    explicit Peer(const boost::asio::ip::address& address);
    std::string address;  // as text, an IPv4-mapped address as IPv4
    std::string key;      // whose attempts it makes: see client_key
};

// An IPv4 address's own text, an IPv6 address's /64 (what one host is given to
// rotate through), zone left out.
std::string client_key(boost::asio::ip::address address);

// The client a proxy names in one X-Forwarded-For element: its address, or,
// when the element names none ("unknown", "_hidden", garbage), its text, made
// printable and short.
struct Forwarded {
    std::optional<boost::asio::ip::address> address;
    std::string text;  // when there is no address
};
Forwarded read_forwarded(std::string_view element);

class Policy {
  public:
    Policy(std::string host, std::optional<Origin> public_origin,
           std::optional<boost::asio::ip::address> trusted_proxy, bool secure_cookie);

    // The origin listened on, "http://HOST:PORT": known once listening.
    void listening(std::string origin) { origin_ = std::move(origin); }

    // Whether the request comes from a page of ours (Origin, else Host).
    bool allowed_origin(const Request& request) const;

    // The key whose sign-in attempts the request counts against. Behind the
    // trusted proxy, an element that names no address is a client of its own,
    // never the proxy.
    std::string client_key(const Request& request, const Peer& peer) const;
    // The client's address as the access log gives it.
    std::string client_address(const Request& request, const Peer& peer) const;

  private:
    bool own_host(std::string_view host) const;
    // The client the trusted proxy forwarded for; nothing for another peer,
    // or a request without the field.
    std::optional<Forwarded> forwarded(const Request& request, const Peer& peer) const;

    std::string host_;
    std::optional<Origin> public_origin_;
    std::optional<std::string> trusted_proxy_;  // as address text
    bool secure_cookie_;
    std::string origin_;
};

}  // namespace tovik::server
