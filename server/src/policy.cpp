#include "policy.hpp"

#include "http.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>

namespace tovik::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string address_text(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// Digits of a port, 0 to 65535.
bool port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (text.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return std::stoul(std::string(text)) <= 65535;
}

std::optional<asio::ip::address> address_of(std::string_view text) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// What a proxy writes for a client: an address bare, IPv6 in brackets, either
// with a port ("198.51.100.3:1234", "[2001:db8::1]:443").
std::optional<asio::ip::address> forwarded_address(std::string_view text) {
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view after = text.substr(close + 1);
        if (!after.empty() && !(after.starts_with(':') && port(after.substr(1))))
            return std::nullopt;
        auto address = address_of(text.substr(1, close - 1));
        if (!address || !address->is_v6()) return std::nullopt;
        return address;
    }
    // One colon: IPv4 and a port. More: IPv6, bare.
    if (auto colon = text.find(':');
        colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        if (!port(text.substr(colon + 1))) return std::nullopt;
        auto address = address_of(text.substr(0, colon));
        if (!address || !address->is_v4()) return std::nullopt;
        return address;
    }
    return address_of(text);
}

}  // namespace

Forwarded read_forwarded(std::string_view element) {
    element = trim(element);
    if (auto address = forwarded_address(element)) return {*address, {}};
    // "unknown", an obfuscated name ("_gazonk"), or garbage: a client of its
    // own, named by its text, bounded and printable for the log.
    constexpr std::size_t most = 64;
    std::string text;
    for (char c : element.substr(0, most)) {
        auto byte = static_cast<unsigned char>(c);
        text += byte <= 0x20 || byte >= 0x7f ? '?' : c;
    }
    return {std::nullopt, text.empty() ? "?" : text};
}

Peer::Peer(const asio::ip::address& peer)
    : address(address_text(peer)), key(server::client_key(peer)) {}

std::string client_key(asio::ip::address address) {
    if (address.is_v4() || address.to_v6().is_v4_mapped()) return address_text(address);
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

Policy::Policy(std::string host, std::optional<Origin> public_origin,
               std::optional<asio::ip::address> trusted_proxy, bool secure_cookie)
    : host_(std::move(host)),
      public_origin_(std::move(public_origin)),
      secure_cookie_(secure_cookie) {
    if (trusted_proxy) trusted_proxy_ = address_text(*trusted_proxy);
}

// Host names that no one else's DNS can point at this server: the loopback names
// and the address it listens on. A page on another name, even one resolving to
// this machine (DNS rebinding), is a foreign origin.
bool Policy::own_host(std::string_view host) const {
    std::string_view name = host_name(host);
    return iequals(name, "localhost") || name == "[::1]" || iequals(name, host_) ||
           (name.starts_with("127.") &&
            name.find_first_not_of("0123456789.") == std::string_view::npos);
}

bool Policy::allowed_origin(const Request& request) const {
    std::string_view host = request[http::field::host];
    auto field = request.find(http::field::origin);
    // Without an Origin (an older browser, a tool) the Host alone must be ours.
    if (field == request.end())
        return own_host(host) || (public_origin_ && iequals(host, public_origin_->host));
    std::string_view origin = field->value();
    if (iequals(origin, origin_)) return true;
    if (public_origin_ && iequals(origin, public_origin_->text())) return true;
    if (host.empty()) return false;
    std::string_view scheme = origin.substr(0, origin.find("://"));
    if (!iequals(origin.substr(std::min(origin.size(), scheme.size() + 3)), host)) return false;
    if (iequals(scheme, "http")) return own_host(host);
    // Behind an HTTPS proxy (the only place a Secure cookie travels) the page's own
    // origin is https.
    return iequals(scheme, "https") && secure_cookie_;
}

// Behind the trusted proxy, the last element it added to X-Forwarded-For.
std::optional<Forwarded> Policy::forwarded(const Request& request, const Peer& peer) const {
    if (!trusted_proxy_ || peer.address != *trusted_proxy_) return std::nullopt;
    auto [first, last] = request.equal_range("X-Forwarded-For");
    if (first == last) return std::nullopt;  // the proxy's own request
    std::string_view forwarded;
    for (auto field = first; field != last; ++field) forwarded = field->value();
    if (auto comma = forwarded.rfind(','); comma != std::string_view::npos)
        forwarded.remove_prefix(comma + 1);
    return read_forwarded(forwarded);
}

std::string Policy::client_key(const Request& request, const Peer& peer) const {
    auto client = forwarded(request, peer);
    if (!client) return peer.key;
    if (client->address) return server::client_key(*client->address);
    // Never an address's key: those have no '?'.
    return "?" + client->text;
}

std::string Policy::client_address(const Request& request, const Peer& peer) const {
    auto client = forwarded(request, peer);
    if (!client) return peer.address;
    return client->address ? address_text(*client->address) : client->text;
}

}  // namespace tovik::server
