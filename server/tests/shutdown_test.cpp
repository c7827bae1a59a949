// A Server that goes while its connections are still open: whatever of their
// work is left in the runtime ends before the Server's memory does. Run under
// AddressSanitizer, a frame that outlives it is a use after scope here.
#include "harness.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace asio = boost::asio;

namespace {

// What each open connection is doing when the server goes.
enum class State { idle, half_header, half_body };

}  // namespace

TEST(Shutdown, ServerGoesWithConnectionsStillOpen) {
    struct Case {
        const char* what;
        bool runtime_stopped_first;  // as tovik-server's main does
    };
    const Case cases[] = {{"runtime stopped first", true}, {"runtime still running", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path =
            (std::filesystem::temp_directory_path() / "tovik-shutdown-XXXXXX").string();
        int fd = mkstemp(path.data());
        ASSERT_GE(fd, 0);
        close(fd);
        {
            tovik::server::Runtime runtime{2};
            auto core =
                asio::co_spawn(runtime.main(), tovik::Core::local(path), asio::use_future).get();
            ASSERT_TRUE(core);
            std::vector<std::unique_ptr<harness::Client>> clients;
            {
                tovik::server::ServerSettings settings;
                tovik::server::Server server(runtime, *core, settings);
                ASSERT_FALSE(server.listen({asio::ip::make_address("127.0.0.1"), 0}));
                server.start([](bool) {});
                // Each connection is answered once first, so that its coroutine
                // is certainly under way, then left in one of the states.
                for (int i = 0; i < 12; ++i) {
                    auto& client =
                        clients.emplace_back(std::make_unique<harness::Client>(server.port()));
                    auto answer = client->fetch(harness::api_request(R"({"kind":"current"})"));
                    ASSERT_EQ(answer.result_int(), 200);
                    switch (static_cast<State>(i % 3)) {
                        case State::idle:
                            break;
                        case State::half_header:
                            client->write_raw("GET / HTTP/1.1\r\nHost: 127.0");
                            break;
                        case State::half_body:
                            client->write_raw(
                                "POST /api/workspace HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Length: 40\r\n\r\n{\"kind\"");
                            break;
                    }
                }
                if (c.runtime_stopped_first) {
                    runtime.stop();
                    runtime.join();
                }
            }
            // The clients see their connections end once the runtime is gone.
        }
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
    }
}
