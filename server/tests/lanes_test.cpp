// Requests with one token run in arrival order: the real Server and Core in
// process, so that the arrival order is known exactly.
#include "server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>

#include <unistd.h>

#include <filesystem>
#include <future>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tovik::server::Request;
using tovik::server::Response;

namespace {

// An empty token leaves the Cookie header out, which is how the registration is sent.
// prepare_payload derives Content-Length from the body, so it has to come after the body is set.
Request post(const std::string& body, const std::string& token) {
    Request r{http::verb::post, "/api/workspace", 11};
    r.set(http::field::host, "127.0.0.1");
    r.set(http::field::content_type, "application/json");
    r.set("X-Tovik", "workspace");
    if (!token.empty()) r.set(http::field::cookie, "tovik_session=" + token);
    r.body() = body;
    r.prepare_payload();
    return r;
}

// Holds one Runtime, Core and Server per test. The Server is built over the other two, so SetUp
// makes it last and TearDown destroys it before the Core.
class Lanes : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkstemp writes the final name over the six X in place, so the template must be a
        // writable string.
        std::string name = (std::filesystem::temp_directory_path() / "tovik-lanes-XXXXXX").string();
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = name;
        auto opened =
            asio::co_spawn(runtime_.main(), tovik::Core::local(path_), asio::use_future).get();
        ASSERT_TRUE(opened);
        core_.emplace(std::move(*opened));
        server_.emplace(runtime_, *core_, tovik::server::Settings{});
    }
    void TearDown() override {
        // The runtime is stopped and joined first, so that no handler is still running on its
        // threads when the Server and the Core are destroyed.
        runtime_.stop();
        runtime_.join();
        server_.reset();
        core_.reset();
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path_ + suffix);
    }
    // Returns without waiting for the answer, so a caller can queue many requests; the order of
    // the calls is the order in which main() receives them.
    std::future<Response> send(Request request) {
        return asio::co_spawn(runtime_.main(), server_->handle(std::move(request), false),
                              asio::use_future);
    }

    tovik::server::Runtime runtime_{4, 2};
    std::string path_;
    std::optional<tovik::Core> core_;
    std::optional<tovik::server::Server> server_;
};

}  // namespace

TEST_F(Lanes, OneTokenRunsInArrivalOrder) {
    Response registered =
        send(
            post(
                R"({"kind":"register","username":"lane","password":"correct horse battery staple","name":"L","workspace":"Home"})",
                ""))
            .get();
    ASSERT_EQ(registered.result_int(), 200);
    std::string cookie(registered[http::field::set_cookie]);
    // The value starts after "tovik_session=", which is 14 characters, and ends before the first
    // ';', hence that position less 14 as the length.
    std::string token = cookie.substr(14, cookie.find(';') - 14);

    // Started one after another on one thread, so this is their arrival order.
    // A sign-out in the middle ends the session for everything behind it.
    constexpr int before = 12, after = 8;
    // Indexes follow the sending order: 0 to 11 are the named creates, 12 is the sign-out and 13
    // to 20 are the late creates.
    std::vector<std::future<Response>> answers;
    for (int i = 0; i < before; ++i)
        answers.push_back(
            send(post(R"({"kind":"create","name":"w)" + std::to_string(100 + i) + "\"}", token)));
    answers.push_back(send(post(R"({"kind":"logout"})", token)));
    for (int i = 0; i < after; ++i)
        answers.push_back(send(post(R"({"kind":"create","name":"late"})", token)));

    for (int i = 0; i < before; ++i) {
        Response response = answers[i].get();
        ASSERT_EQ(response.result_int(), 200) << i;
        // Each create sees exactly the ones before it: Home, w100 ... w(100 + i).
        std::size_t workspaces = 0;
        for (std::size_t at = 0; (at = response.body().find("\"role\"", at)) != std::string::npos;
             ++at)
            ++workspaces;
        // One "role" is counted per workspace: for i = 0 that makes 2, Home and w100, and for i =
        // 11 it makes 13.
        EXPECT_EQ(workspaces, static_cast<std::size_t>(i) + 2) << i;
        EXPECT_NE(response.body().find("\"name\":\"w" + std::to_string(100 + i) + "\""),
                  std::string::npos);
        // If the next create had overtaken this one, its name would show here: w101 when i is 0.
        EXPECT_EQ(response.body().find("\"name\":\"w" + std::to_string(101 + i) + "\""),
                  std::string::npos);
    }
    Response logout = answers[before].get();
    EXPECT_EQ(logout.result_int(), 200);
    EXPECT_EQ(logout.body(), "null");
    for (int i = before + 1; i < before + 1 + after; ++i) {
        Response response = answers[i].get();
        EXPECT_EQ(response.result_int(), 401) << i;
        EXPECT_EQ(response.body(), "\"unauthorized\"");
    }
}
