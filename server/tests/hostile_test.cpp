// tovik-server against hostile clients: requests built to break the reader or
// to make it hold memory, and connections held idle, trickling a request, or
// sending chunk extensions and trailers without end. Each ends its own
// connection; a normal client still gets in and the server's memory stays small.
#include "harness.hpp"
#include "tovik/assets.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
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

const std::string current = R"({"kind":"current"})";

std::string api_head(std::string_view target = "/api/workspace",
                     std::string_view host = "127.0.0.1") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
           "\r\nContent-Type: application/json\r\nX-Tovik: workspace\r\n";
}

std::string with_length(std::string head, std::string_view body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A chunked `current`, then the last chunk line and `trailer` (ending in an empty line).
std::string chunked(std::string_view trailer) {
    return api_head() + "Transfer-Encoding: chunked\r\n\r\n12\r\n" + current + "\r\n0\r\n" +
           std::string(trailer);
}

// Sends `bytes` while reading what comes back, until the server closes; the
// status of the first answer, or 0 without one.
int exchange(unsigned short port, const std::string& bytes, bool* closed = nullptr) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    std::thread writer([&] {
        beast::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
        // Half-close: a server waiting for more sees the end instead.
        if (!ec) socket.shutdown(tcp::socket::shutdown_send, ec);
    });
    std::string answer;
    char chunk[4096];
    beast::error_code ec;
    while (!ec) answer.append(chunk, socket.read_some(asio::buffer(chunk), ec));
    writer.join();
    if (closed) *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// A server whose resident memory is measured. Under AddressSanitizer it keeps
// no freed blocks back (they would be counted as held); elsewhere this is unread.
std::vector<std::string> measured() {
    const char* options = std::getenv("ASAN_OPTIONS");
    std::string text = options ? std::string(options) + ":" : "";
    return {"ASAN_OPTIONS=" + text + "quarantine_size_mb=0"};
}

bool current_works(unsigned short port) {
    Response response = api(port, current);
    return response.result_int() == 200 && response.body() == "null";
}

}  // namespace

// Each request is refused (or served) on its own and ends its connection; the
// server goes on, and what it held for them was given back.
TEST(Hostile, RequestsThatBreakTheReader) {
    Server server({"--temporary"}, measured());
    const std::string port = std::to_string(server.port());
    const long before = server.process().resident_kib();
    std::string many_trailers;
    for (int i = 0; i < 10000; ++i) many_trailers += "X-" + std::to_string(i) + ": v\r\n";
    std::string many_fields;
    for (int i = 0; i < 101; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
    std::string big_chunk = std::string(64 * 1024 + 1, ' ');

    struct Case {
        const char* what;
        std::string bytes;
        int status;
    } cases[] = {
        // Trailers: none is needed, none is stored.
        {"trailer field value of 65,534 bytes",
         chunked("X-T: " + std::string(65534, 'a') + "\r\n\r\n"), 431},
        {"trailer field name of 70 KB", chunked(std::string(70000, 'a') + ": v\r\n\r\n"), 431},
        {"10,000 trailer fields", chunked(many_trailers + "\r\n"), 431},
        {"one small trailer field", chunked("X-T: v\r\n\r\n"), 431},
        {"no trailer", chunked("\r\n"), 200},
        // Chunk-size lines: held to their budget, extensions included.
        {"endless chunk extension",
         api_head() + "Transfer-Encoding: chunked\r\n\r\n12;" + std::string(64 << 20, 'a'), 413},
        {"chunk extension of 8 KiB",
         api_head() + "Transfer-Encoding: chunked\r\n\r\n12;" + std::string(8192, 'a') + "\r\n" +
             current + "\r\n0\r\n\r\n",
         413},
        {"short chunk extension",
         api_head() + "Transfer-Encoding: chunked\r\n\r\n12;name=\"value\"\r\n" + current +
             "\r\n0;last\r\n\r\n",
         200},
        {"chunked body over 64 KiB",
         api_head() + "Transfer-Encoding: chunked\r\n\r\n10001\r\n" + big_chunk + "\r\n0\r\n\r\n",
         413},
        {"stacked transfer codings",
         api_head() + "Transfer-Encoding: gzip, chunked\r\n\r\n12\r\n" + current + "\r\n0\r\n\r\n",
         501},
        // The header: its budget, its fields, its line endings.
        {"header over 16 KiB",
         with_length(api_head() + "X-Pad: " + std::string(17000, 'a') + "\r\n", current), 431},
        {"101 header fields", with_length(api_head() + many_fields, current), 431},
        {"obs-fold", with_length(api_head() + "X-Folded: a\r\n b\r\n", current), 400},
        {"obs-fold inside Content-Length", api_head() + "Content-Length: 1\r\n 8\r\n\r\n" + current,
         400},
        {"bare LF", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
        // Host and Origin as HTTP/1.1 has them.
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
        {"no Host, API",
         "POST /api/workspace HTTP/1.1\r\nContent-Type: application/json\r\nX-Tovik: "
         "workspace\r\nContent-Length: 18\r\n\r\n" +
             current,
         400},
        {"two Host fields", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"Host with a space", "GET / HTTP/1.1\r\nHost: 127.0.0.1 evil.example\r\n\r\n", 400},
        {"Host with user info", "GET / HTTP/1.1\r\nHost: evil.example@127.0.0.1\r\n\r\n", 400},
        {"two Origin fields",
         with_length(api_head() + "Origin: http://127.0.0.1:" + port +
                         "\r\nOrigin: http://evil.example\r\n",
                     current),
         400},
        {"absolute-form target",
         with_length(api_head("http://127.0.0.1:" + port + "/api/workspace"), current), 200},
        {"absolute-form target naming another host",
         with_length(api_head("http://evil.example/api/workspace"), current), 403},
        {"absolute-form target with a query",
         with_length(api_head("HTTP://127.0.0.1:" + port + "/api/workspace?x=1"), current), 200},
        {"absolute-form target with user info",
         with_length(api_head("http://me@127.0.0.1:" + port + "/api/workspace"), current), 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        EXPECT_EQ(exchange(server.port(), c.bytes, &closed), c.status);
        EXPECT_TRUE(closed);
        ASSERT_TRUE(current_works(server.port()));
    }
    // Nothing above may cost more than the budgets of the one connection it had.
    const long after = server.process().resident_kib();
    EXPECT_LT(after - before, 16 * 1024) << "resident KiB before " << before << ", after " << after;
}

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

// A kept-alive connection closes once idle past its deadline; one whose
// requests keep coming stays, each request moving its deadline on.
TEST(Hostile, IdleConnectionsCloseAndBusyOnesStay) {
    Server server({"--temporary", "--test-timing", "idle=1500"});
    Client quiet(server.port()), busy(server.port());
    EXPECT_EQ(quiet.fetch(request(http::verb::get, "/")).result_int(), 200);
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(busy.fetch(request(http::verb::get, "/")).result_int(), 200);
        std::this_thread::sleep_for(100ms);
    }
    // Returns once the server has closed it.
    EXPECT_EQ(quiet.read_until_closed(), "");
    EXPECT_EQ(busy.fetch(request(http::verb::get, "/")).result_int(), 200);
}

// Connections that never end a chunk-size line or a trailer section, reopened
// whenever the server closes them, as an attacker's would be.
TEST(Hostile, EndlessChunkExtensionsAndTrailersHoldNoMemory) {
    Server server({"--temporary"}, measured());
    const long before = server.process().resident_kib();
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::vector<std::thread> floods;
    const std::string heads[] = {
        api_head() + "Transfer-Encoding: chunked\r\n\r\n12;",
        chunked("X-T: "),
    };
    for (int i = 0; i < 8; ++i) {
        floods.emplace_back([&, head = heads[i % 2]] {
            const std::string block(64 * 1024, 'a');
            while (!stop) {
                asio::io_context io;
                tcp::socket socket(io);
                beast::error_code ec;
                socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()),
                               ec);
                asio::write(socket, asio::buffer(head), ec);
                while (!ec && !stop) asio::write(socket, asio::buffer(block), ec);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(current_works(server.port()));
        peak = std::max(peak.load(), server.process().resident_kib());
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (auto& flood : floods) flood.join();
    EXPECT_LT(peak - before, 32 * 1024) << "resident KiB before " << before << ", peak " << peak;
}

// Clients that ask for the largest file again and again and never read the
// answers: each connection's answer waits in the server until the write's
// deadline, and holds no copy of the file meanwhile, so that a few hundred such
// connections (or the cap's thousands) cost the server little.
TEST(Hostile, ClientsThatDoNotReadHoldNoCopyOfTheFile) {
    Server server({"--temporary"}, measured());
    const auto files = tovik::assets::all();
    const auto largest = std::ranges::max_element(
        files, [](const auto& a, const auto& b) { return a.size < b.size; });
    ASSERT_GT(largest->size, 32u * 1024);
    const long before = server.process().resident_kib();

    constexpr int connections = 400;
    asio::io_context io;
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < connections; ++i) {
        tcp::socket& socket = sockets.emplace_back(io);
        socket.open(tcp::v4());
        // Little room on our side: the answers back up into the server at once.
        socket.set_option(asio::socket_base::receive_buffer_size(4096));
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        // Without br half the time: then the server sends the file decompressed.
        std::string one = "GET " + std::string(largest->path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          (i % 2 ? "Accept-Encoding: br\r\n" : "") + "\r\n";
        std::string requests;
        for (int k = 0; k < 100; ++k) requests += one;
        socket.non_blocking(true);
        beast::error_code ec;
        socket.write_some(asio::buffer(requests), ec);
    }
    long peak = 0;
    for (int i = 0; i < 20; ++i) {
        peak = std::max(peak, server.process().resident_kib());
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(current_works(server.port()));
    EXPECT_LT(peak - before, 16 * 1024) << "resident KiB before " << before << ", peak " << peak;
}
