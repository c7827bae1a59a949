// Whose attempts a request counts as behind the trusted proxy: what proxies
// write in X-Forwarded-For, read as they write it.
#include "policy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

namespace http = boost::beast::http;
using tovik::server::Peer;
using tovik::server::Policy;
using tovik::server::Request;

namespace {

const auto proxy = boost::asio::ip::make_address("192.0.2.1");

Request with(std::vector<std::string> fields) {
    Request request{http::verb::post, "/api/workspace", 11};
    for (auto& value : fields) request.insert("X-Forwarded-For", value);
    return request;
}

}  // namespace

TEST(Policy, TheForwardedClientIsWhatTheProxyWrote) {
    const Policy policy("127.0.0.1", std::nullopt, proxy, false);
    const struct {
        std::vector<std::string> fields;
        std::string key;      // whose attempts
        std::string address;  // as the access log names it
    } cases[] = {
        {{"198.51.100.3"}, "198.51.100.3", "198.51.100.3"},
        {{"198.51.100.3:1234"}, "198.51.100.3", "198.51.100.3"},
        {{" 203.0.113.9, 198.51.100.3:1234 "}, "198.51.100.3", "198.51.100.3"},
        {{"203.0.113.9", "198.51.100.4"}, "198.51.100.4", "198.51.100.4"},
        {{"2001:db8::1"}, "2001:db8::/64", "2001:db8::1"},
        {{"[2001:db8::1]"}, "2001:db8::/64", "2001:db8::1"},
        {{"[2001:db8::1]:443"}, "2001:db8::/64", "2001:db8::1"},
        {{"[::ffff:198.51.100.5]:80"}, "198.51.100.5", "198.51.100.5"},
        // An element that names no address is a client of its own.
        {{"unknown"}, "?unknown", "unknown"},
        {{"198.51.100.3, _hidden"}, "?_hidden", "_hidden"},
        {{"not an address"}, "?not?an?address", "not?an?address"},
        {{"198.51.100.3:99999"}, "?198.51.100.3:99999", "198.51.100.3:99999"},
        {{"[198.51.100.3]"}, "?[198.51.100.3]", "[198.51.100.3]"},
        {{"[2001:db8::1]443"}, "?[2001:db8::1]443", "[2001:db8::1]443"},
        {{"2001:db8::1:443]"}, "?2001:db8::1:443]", "2001:db8::1:443]"},
        {{"198.51.100.3,"}, "??", "?"},
        {{std::string(100, 'x')}, "?" + std::string(64, 'x'), std::string(64, 'x')},
    };
    const Peer from_proxy(proxy);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.back());
        const Request request = with(c.fields);
        EXPECT_EQ(policy.client_key(request, from_proxy), c.key);
        EXPECT_EQ(policy.client_address(request, from_proxy), c.address);
        EXPECT_NE(policy.client_key(request, from_proxy), from_proxy.key);
    }
    // The proxy's own requests, and anyone else's, are the peer's.
    EXPECT_EQ(policy.client_key(with({}), from_proxy), "192.0.2.1");
    const Peer other(boost::asio::ip::make_address("198.51.100.9"));
    EXPECT_EQ(policy.client_key(with({"unknown"}), other), "198.51.100.9");
    EXPECT_EQ(policy.client_address(with({"198.51.100.3"}), other), "198.51.100.9");
}
