// Test harness: a real tovik-server child process on loopback and a small
// synchronous HTTP client. POSIX only. A Process, Server or Client belongs to
// the thread that made it; a Storm's writers are its own threads.
#pragma once

#include "folder.hpp"

// What the suites use along with the harness: GoogleTest, Beast's reads and
// writes, the POSIX process and signal calls.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace harness {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Response = http::response<http::string_body>;
using Request = http::request<http::string_body>;

// A fresh folder, removed afterwards.
using tovik::testing::Folder;

// Reads what is available from `fd` until a newline, end of file or `limit`.
std::string read_line(int fd, std::chrono::seconds limit = std::chrono::seconds(60));
std::string read_all(int fd);

class Process {
  public:
    // Starts tovik-server with `args`; `env` entries ("NAME=value") are added.
    explicit Process(std::vector<std::string> args, std::vector<std::string> env = {});
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    std::string first_line() { return read_line(out_); }
    std::string stderr_line() { return read_line(err_); }
    std::string rest_of_stdout() { return read_all(out_); }
    std::string stderr_text() { return read_all(err_); }
    void signal(int number);
    pid_t pid() const { return pid_; }
    // Resident memory in KiB (VmRSS), or -1 once the process is gone.
    long resident_kib() const;

    // The exit status, or -signal when killed by one.
    int wait();

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::optional<int> status_;
};

// A running server: started, with its port read from the ready line.
class Server {
  public:
    explicit Server(std::vector<std::string> extra = {"--temporary"},
                    std::vector<std::string> env = {});
    ~Server();

    unsigned short port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string& ready_line() const { return line_; }
    Process& process() { return process_; }
    // Sends `number` and gives the exit status.
    int stop(int number = SIGTERM);

  private:
    Process process_;
    std::string line_;
    unsigned short port_ = 0;
    bool stopped_ = false;
};

// One kept-alive connection.
class Client {
  public:
    // `source` is the local address to connect from (any loopback address works).
    explicit Client(unsigned short port, const std::string& source = {});
    void send(const Request& request);
    Response receive(bool head = false);
    Response fetch(const Request& request);
    void write_raw(std::string_view bytes);
    // What the server sends until it closes the connection.
    std::string read_until_closed();

  private:
    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
};

Request request(http::verb method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers = {},
                std::string body = {});

Response fetch(unsigned short port, const Request& r);

// POST /api/workspace as the page sends it, with an optional session cookie.
Request api_request(std::string body, std::string token = {},
                    std::vector<std::pair<std::string, std::string>> extra = {});

Response api(unsigned short port, std::string body, std::string token = {});

// The token a response's Set-Cookie carries; nothing when there is no cookie.
std::optional<std::string> cookie_token(const Response& response);

std::string register_body(const std::string& username, const std::string& workspace = "Home");

// Registers `username` and gives its session token.
std::string sign_up(unsigned short port, const std::string& username);

// Writers that create workspaces ("c0", "c1", ...) as fast as they are
// answered, each on its own kept-alive connection, until stopped or until
// their server goes down under them. The names answered 200 are the writes
// acknowledged; they add up over every round of writers.
class Storm {
  public:
    ~Storm() { stop(); }

    // One more writer, as the account whose session is `token`.
    void start(unsigned short port, const std::string& token);
    void stop();
    std::set<std::string> acknowledged();

  private:
    std::vector<std::thread> writers_;
    std::atomic<bool> down_{false};
    std::atomic<int> counter_{0};
    std::mutex mutex_;
    std::set<std::string> acknowledged_;
};

// The workspaces that are not whole: without exactly one owner or without
// their creation entry. A store after a storm should have none.
inline const std::string broken_workspaces =
    "SELECT w.name FROM workspaces w WHERE "
    "(SELECT count(*) FROM memberships m WHERE m.workspace_id=w.id AND m.role='owner') != 1 OR "
    "(SELECT count(*) FROM activity a WHERE a.workspace_id=w.id "
    "AND a.event='Workspace created') != 1";

}  // namespace harness
