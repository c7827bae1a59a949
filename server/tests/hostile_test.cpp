// tovik-server against clients that hold connections: idle ones, and ones that
// trickle a request a byte at a time. A normal client must still get in.
#include "harness.hpp"

#include <sys/socket.h>

#include <thread>

using namespace harness;
using namespace std::chrono_literals;

namespace {

// A connection that does nothing unless told to.
class Held {
  public:
    explicit Held(unsigned short port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(std::string_view bytes) {
        beast::error_code ec;
        asio::write(socket_, asio::buffer(bytes), ec);
    }
    // Whether the server has closed it (read gives end of file or a reset).
    bool closed() {
        socket_.non_blocking(true);
        char c;
        beast::error_code ec;
        socket_.read_some(asio::buffer(&c, 1), ec);
        return ec && ec != asio::error::would_block;
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
};

}  // namespace

TEST(Hostile, NewClientsGetInPastHeldConnections) {
    constexpr int cap = 40, slow = 10;
    Server server(
        {"--temporary", "--max-connections", std::to_string(cap), "--test-timing", "request=1500"});
    // The cap is taken by idle connections, then by ones that trickle a header.
    std::vector<std::unique_ptr<Held>> idle, trickling;
    for (int i = 0; i < cap; ++i) idle.push_back(std::make_unique<Held>(server.port()));
    for (int i = 0; i < slow; ++i) {
        trickling.push_back(std::make_unique<Held>(server.port()));
        trickling.back()->send("G");
    }
    std::this_thread::sleep_for(100ms);

    // Every normal request is served, on a fresh connection each time.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        Response response = fetch(server.port(), request(http::verb::get, "/"));
        EXPECT_EQ(response.result_int(), 200);
        for (auto& t : trickling) t->send("E");
    }
    // Room was made by closing the connections that had waited longest: the
    // first idle ones went, the newest held ones are still open.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(idle.front()->closed());
    EXPECT_FALSE(trickling.back()->closed());

    // A request that never completes is closed at its deadline, trickle or not.
    for (int i = 0; i < 20; ++i) {
        for (auto& t : trickling) t->send("T");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(trickling.back()->closed());
    EXPECT_EQ(fetch(server.port(), request(http::verb::get, "/")).result_int(), 200);
}
