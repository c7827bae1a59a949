// The request reader on its own (bytes in, however they are split), and in a
// real Server in this process whose parser is made to throw.
#include "reader.hpp"
#include "harness.hpp"
#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tovik::server::Budgets;
using tovik::server::Fault;
using tovik::server::Reader;

namespace {

// What one run of bytes gave: the requests completed before it ended and the fault that ended it,
// if any. A fault doesn't wipe earlier requests, so targets and bodies can be filled beside it;
// both grow together, one entry per request.
struct Outcome {
    std::vector<std::string> targets;  // of the requests read whole, with their bodies
    std::vector<std::string> bodies;
    std::optional<Fault> fault;
    // Lets one EXPECT_EQ compare targets, bodies and fault together, so a request too many or too
    // few fails a case just as a wrong fault does.
    bool operator==(const Outcome&) const = default;
};

// Reads `bytes` arriving `step` at a time (0: all at once), request after request.
Outcome read(std::string_view bytes, std::size_t step, Budgets budgets = {}) {
    Reader reader(budgets);
    Outcome out;
    std::size_t sent = 0;
    while (true) {
        // Parsing comes before feeding on every turn, so bytes already buffered, such as a
        // pipelined request behind the last one, are used up before more are copied in. The first
        // call therefore meets an empty reader.
        auto result = reader.parse();
        if (!result) {
            out.fault = result.error();
            return out;
        }
        // A finished request is taken out with release() before next() turns the reader to the
        // following one; the loop then parses again without feeding, as that request may already
        // be there.
        if (*result == Reader::Step::done) {
            auto request = reader.release();
            out.targets.emplace_back(request.target());
            out.bodies.push_back(request.body());
            reader.next();
            continue;
        }
        // The header alone adds nothing to the outcome; the next parse() goes on to the body, or
        // to done when there is none.
        if (*result == Reader::Step::header) continue;
        // The reader wants more and the input has run out. A request cut short here leaves neither
        // an entry nor a fault.
        if (sent == bytes.size()) return out;
        auto room = reader.prepare();
        // The smallest of the room offered, the bytes left and the step. A step of 0 is replaced
        // by the full length, since a piece of 0 bytes would keep the loop from ever moving on.
        // With room enough, 28 bytes at step 7 go in as four pieces.
        std::size_t n = std::min({room.size(), bytes.size() - sent, step ? step : bytes.size()});
        std::memcpy(room.data(), bytes.data() + sent, n);
        reader.commit(n);
        sent += n;
        // Holds after every commit, also while a body of 65536 bytes passes through under a header
        // budget of 16384: body bytes must not pile up in what held() counts.
        EXPECT_LE(reader.held(), budgets.header);
    }
}

// A complete request of 28 bytes without a body. Placed behind another one, it shows that the
// reader resumes at exactly the right byte, or that nothing more is read after a fault.
const std::string get = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";

// Puts the header before `chunks`, which must bring its own last chunk and closing blank line:
// "1\r\na\r\n0\r\n\r\n" is the body "a".
std::string chunked(std::string_view chunks) {
    return "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunks);
}

}  // namespace

// Between requests a connection keeps no more than one first read's room.
TEST(Reader, GivesBackItsBufferBetweenRequests) {
    Reader reader;
    // 32 bytes around 12000 make a header of 12032: well past the 4096 allowed to a first read,
    // yet under the header budget of 16384.
    const std::string large =
        "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(12000, 'v') + "\r\n\r\n";
    std::size_t sent = 0;
    // The whole header goes in before the first parse(), so the buffer has to grow to hold it.
    // Each prepare() must offer some room, or this loop would not end.
    while (sent < large.size()) {
        auto room = reader.prepare();
        std::size_t n = std::min(room.size(), large.size() - sent);
        std::memcpy(room.data(), large.data() + sent, n);
        reader.commit(n);
        sent += n;
    }
    // Even a request without a body takes two calls, one for the header and one for done.
    ASSERT_EQ(reader.parse(), Reader::Step::header);
    ASSERT_EQ(reader.parse(), Reader::Step::done);
    // The room is still held once the request is done; it is release() and next() that give it
    // back.
    EXPECT_GE(reader.held(), large.size());
    reader.release();
    reader.next();
    EXPECT_EQ(reader.held(), 0u);
    EXPECT_LE(reader.prepare().size(), 4096u);
}

// Each limit is tried on both sides. The header rows have 32 bytes around the X value, so 16384 -
// 32 of them make exactly 16384 and one more is refused. A chunk line of "1;", 4092 bytes and CRLF
// is 4096 long and passes; 4093 does not. The chunk size 10001 is hexadecimal, 65537 bytes, one
// over the body budget of 65536.
TEST(Reader, SameOutcomeHoweverTheBytesArrive) {
    // `outcome` is written as targets, bodies, fault; an empty last pair of braces means that no
    // fault is expected.
    struct Case {
        const char* what;
        std::string bytes;
        Outcome outcome;
    } cases[] = {
        {"pipelined requests",
         get + chunked("3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n") + get,
         {{"/a", "/b", "/a"}, {"", "abcde", ""}, {}}},
        {"content length",
         "PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz" + get,
         {{"/c", "/a"}, {"xyz", ""}, {}}},
        {"absolute form", "GET http://h:1?q HTTP/1.1\r\nHost: x\r\n\r\n", {{"/?q"}, {""}, {}}},
        {"a trailer field", chunked("1\r\na\r\n0\r\nX: y\r\n\r\n") + get, {{}, {}, Fault::trailer}},
        {"chunk extension at its budget",
         chunked("1;" + std::string(4092, 'e') + "\r\na\r\n0\r\n\r\n"),
         {{"/b"}, {"a"}, {}}},
        {"chunk extension over it",
         chunked("1;" + std::string(4093, 'e') + "\r\na\r\n0\r\n\r\n"),
         {{}, {}, Fault::chunk_line_too_large}},
        {"last chunk's extension over it",
         chunked("0;" + std::string(5000, 'e') + "\r\n\r\n"),
         {{}, {}, Fault::chunk_line_too_large}},
        {"body over its budget",
         chunked("10001\r\n" + std::string(0x10001, 'b') + "\r\n0\r\n\r\n"),
         {{}, {}, Fault::body_too_large}},
        {"header at its budget",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(16384 - 32, 'v') + "\r\n\r\n",
         {{"/"}, {""}, {}}},
        {"header over it",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(16384 - 31, 'v') + "\r\n\r\n",
         {{}, {}, Fault::header_too_large}},
        {"folded line",
         "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n\tb\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"bare LF", "GET / HTTP/1.1\r\nHost: h\n\r\n", {{}, {}, Fault::malformed}},
        {"origin twice",
         "GET / HTTP/1.1\r\nHost: h\r\nOrigin: a\r\nOrigin: a\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", {{}, {}, Fault::malformed}},
        {"no Host in HTTP/1.0", "GET /d HTTP/1.0\r\n\r\n", {{"/d"}, {""}, {}}},
        {"two Hosts in HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"not a target", "GET a HTTP/1.1\r\nHost: h\r\n\r\n", {{}, {}, Fault::malformed}},
        // A Host is a name or address and a port, nothing else.
        {"Host with a port", "GET /e HTTP/1.1\r\nHost: h.example:8080\r\n\r\n", {{"/e"}, {""}, {}}},
        {"Host in brackets", "GET /e HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", {{"/e"}, {""}, {}}},
        {"Host empty", "GET /e HTTP/1.1\r\nHost:\r\n\r\n", {{"/e"}, {""}, {}}},
        {"Host escaped", "GET /e HTTP/1.1\r\nHost: a%41b\r\n\r\n", {{"/e"}, {""}, {}}},
        {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", {{}, {}, Fault::malformed}},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", {{}, {}, Fault::malformed}},
        {"Host with user info", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", {{}, {}, Fault::malformed}},
        {"Host with a bad port",
         "GET / HTTP/1.1\r\nHost: h:8o\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"Host with two ports",
         "GET / HTTP/1.1\r\nHost: h:1:2\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"Host unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", {{}, {}, Fault::malformed}},
        {"Host half escaped", "GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", {{}, {}, Fault::malformed}},
        {"Host of bytes past ASCII",
         "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"absolute form with a bad authority",
         "GET http://a b/ HTTP/1.1\r\nHost: x\r\n\r\n",
         {{}, {}, Fault::malformed}},
        {"gzip",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
         {{}, {}, Fault::unsupported_coding}},
        // Refused before the parser makes room for what is announced.
        {"a length announced over the budget",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 233333333332\r\n\r\nx",
         {{}, {}, Fault::body_too_large}},
        {"a length just over it",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65537\r\n\r\n" + std::string(65537, 'b'),
         {{}, {}, Fault::body_too_large}},
        {"a length at it",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n" + std::string(65536, 'b'),
         {{"/"}, {std::string(65536, 'b')}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All at once, then split between every two bytes (so inside each CRLF and chunk size
        // too), then at uneven places, then in large pieces. Every run starts with a Reader of its
        // own.
        for (std::size_t step : {0, 1, 7, 4096}) {
            SCOPED_TRACE(step);
            EXPECT_EQ(read(c.bytes, step), c.outcome);
        }
    }
}

// Whether a request keeps its connection: an HTTP/1.0 one that comes with a
// transfer coding does not, whatever its Connection field says.
TEST(Reader, Http10WithATransferCodingEndsItsConnection) {
    // Decodes to "a", the same body the row with a Content-Length sends, so one check of the body
    // serves every row.
    const std::string body = "1\r\na\r\n0\r\n\r\n";
    // Both chunked HTTP/1.0 rows carry a keep-alive token, alone or behind another one, and the
    // row with a length shows that the token is otherwise honoured. Only the transfer coding can
    // then make the answer false.
    const struct {
        const char* what;
        std::string bytes;
        bool keep_alive;
    } cases[] = {
        {"1.0 chunked",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
         false},
        {"1.0 chunked, other tokens",
         "POST / HTTP/1.0\r\nConnection: x, Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             body,
         false},
        {"1.0 with a length",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na", true},
        {"1.1 chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        auto room = reader.prepare();
        // The request is copied in one go, so it must fit the room of a single prepare(); without
        // this check the memcpy could write past it.
        ASSERT_GE(room.size(), c.bytes.size());
        std::memcpy(room.data(), c.bytes.data(), c.bytes.size());
        reader.commit(c.bytes.size());
        ASSERT_EQ(reader.parse(), Reader::Step::header);
        ASSERT_EQ(reader.parse(), Reader::Step::done);
        auto request = reader.release();
        EXPECT_EQ(request.body(), "a");
        EXPECT_EQ(request.keep_alive(), c.keep_alive);
    }
    // The server answers such a request and closes: the one pipelined after it
    // is not read.
    harness::Server server;
    harness::Client client(server.port());
    // The first request asks to be kept alive and has an empty chunked body; the second goes out
    // in the same write, so its bytes are on their way before the first is answered.
    client.write_raw(
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        "GET / HTTP/1.0\r\n\r\n");
    std::string answered = client.read_until_closed();
    std::size_t responses = 0;
    // Counts an "HTTP/1." only at the very start or right after a CRLF, so the same characters in
    // the middle of a line are not taken for a status line.
    for (auto at = answered.find("HTTP/1."); at != std::string::npos;
         at = answered.find("HTTP/1.", at + 1))
        if (at == 0 || answered.compare(at - 2, 2, "\r\n") == 0) ++responses;
    EXPECT_TRUE(answered.starts_with("HTTP/1.1 200")) << answered.substr(0, 200);
    EXPECT_EQ(responses, 1u);
}

// Whether a 100 (Continue) is owed before the body: to an HTTP/1.1 client that
// expects one and has a body to send, never to an HTTP/1.0 one.
TEST(Reader, OwesAContinueOnlyToAnHttp11ClientWithABodyToCome) {
    // The rows stop at the end of the header, with no body bytes, so the question is put at the
    // moment a server has to decide.
    const struct {
        const char* what;
        std::string bytes;
        bool owed;
    } cases[] = {
        {"1.1 with a length",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
         "Content-Length: 1\r\n\r\n",
         true},
        {"1.1, other case and spaces",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect:  100-Continue \r\n"
         "Content-Length: 1\r\n\r\n",
         true},
        {"1.1 chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         true},
        {"1.0 with a length",
         "POST / HTTP/1.0\r\nExpect: 100-continue\r\n"
         "Content-Length: 1\r\n\r\n",
         false},
        {"1.1 without a body", "GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false},
        {"1.1, an empty body",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
         "Content-Length: 0\r\n\r\n",
         false},
        {"1.1, another expectation",
         "POST / HTTP/1.1\r\nHost: h\r\nExpect: 200-ok\r\n"
         "Content-Length: 1\r\n\r\n",
         false},
        {"1.1, none", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reader reader;
        auto room = reader.prepare();
        ASSERT_GE(room.size(), c.bytes.size());
        std::memcpy(room.data(), c.bytes.data(), c.bytes.size());
        reader.commit(c.bytes.size());
        // expects_continue() is asked once the header is complete, as the answer depends on the
        // version, the Expect field and the body announced.
        ASSERT_EQ(reader.parse(), Reader::Step::header);
        EXPECT_EQ(reader.expects_continue(), c.owed);
    }
    // The server: an HTTP/1.0 client's expectation gets its answer alone.
    harness::Server server;
    const std::string body = R"({"kind":"current"})";
    for (const char* version : {"1.0", "1.1"}) {
        SCOPED_TRACE(version);
        harness::Client client(server.port());
        // The body follows at once, without waiting for the 100, and Connection: close lets the
        // read below run to the end of the connection.
        client.write_raw(std::string("POST /api/workspace HTTP/") + version +
                         "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         "X-Tovik: workspace\r\nExpect: 100-continue\r\nConnection: close\r\n"
                         "Content-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        std::string answered = client.read_until_closed();
        // Compares two truths, so it fails both when HTTP/1.1 gets no 100 and when HTTP/1.0 gets
        // one.
        EXPECT_EQ(answered.starts_with("HTTP/1.1 100 "), version == std::string("1.1"))
            << answered.substr(0, 200);
        // The final answer comes last in either case, behind the 100 if there was one: a header's
        // blank line and the body null.
        EXPECT_TRUE(answered.ends_with("\r\n\r\nnull")) << answered;
    }
}

// A parser that throws (here Beast storing a field value past what its fields
// can hold, under a header budget raised to let it through) ends that
// connection only: the server goes on answering, and the boundary logs why.
TEST(Reader, ThrowingParserEndsOnlyItsConnection) {
    // Declared outside the block below, so it outlives the core and the server that run on it.
    tovik::server::Runtime runtime{2};
    std::string path = (std::filesystem::temp_directory_path() / "tovik-reader-XXXXXX").string();
    // mkstemp creates the file and writes the chosen name over the X's in `path` itself; only the
    // name is needed, so the descriptor is closed.
    int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    {
        auto core =
            asio::co_spawn(runtime.main(), tovik::Core::local(path), asio::use_future).get();
        ASSERT_TRUE(core);
        tovik::server::ServerSettings settings;
        // 262144 bytes, so that the 70000 of X-Long reach the parser instead of ending as
        // header_too_large.
        settings.budgets.header = 256 * 1024;
        // The log's function refers to the mutex and the lines from the runtime's threads, so both
        // are declared before the server and go after it.
        std::mutex mutex;
        std::vector<std::string> lines;
        settings.log = tovik::server::Log(
            [&](std::string_view line) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            },
            false);
        tovik::server::Server server(runtime, *core, settings);
        // What listen() gives back is true on failure. Port 0 lets the system pick a free one,
        // which server.port() then tells.
        ASSERT_FALSE(server.listen({asio::ip::make_address("127.0.0.1"), 0}));
        server.start([](bool) {});

        // Every round breaks one connection and then gets a normal answer on another, so a server
        // that survives only the first throw fails.
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            harness::Client client(server.port());
            client.write_raw("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                             std::string(70000, 'a') + "\r\n\r\n");
            EXPECT_EQ(client.read_until_closed(), "");
            auto answer = harness::api(server.port(), R"({"kind":"current"})");
            EXPECT_EQ(answer.result_int(), 200);
            EXPECT_EQ(answer.body(), "null");
        }
        // The boundary's line may come a moment after the connection closed.
        auto ended = [&] {
            std::lock_guard lock(mutex);
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.contains(" error: the connection from 127.0.0.1 ended: ");
            });
        };
        // Waits up to 200 times 10 ms, about two seconds, and stops as soon as all three lines are
        // there.
        for (int i = 0; i < 200 && ended() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ended(), 3);
        // The threads are joined before the block ends, so none is still using the server, the
        // core or the lines when they are destroyed.
        runtime.stop();
        runtime.join();
    }
    // Done after the block, when the core is gone. A journal that doesn't exist is no error to
    // remove().
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
}
