#include "harness.hpp"

namespace harness {

std::string read_line(int fd, std::chrono::seconds limit) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        line += c;
    }
    return line;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

Process::Process(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test, however the test ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        // "JOURNAL_STREAM=stderr" names the standard error pipe, as systemd would.
        struct stat err_status {};
        fstat(2, &err_status);
        std::string journal = "JOURNAL_STREAM=" + std::to_string(err_status.st_dev) + ":" +
                              std::to_string(err_status.st_ino);
        // The store is the test's to choose, not the environment's that runs it.
        unsetenv("TOVIK_STORE");
        for (auto& entry : env)
            putenv(entry == "JOURNAL_STREAM=stderr" ? journal.data() : entry.data());
        std::vector<char*> argv;
        std::string program = TOVIK_SERVER_PROGRAM;
        argv.push_back(program.data());
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

void Process::signal(int number) {
    kill(pid_, number);
}

long Process::resident_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

int Process::wait() {
    if (!status_) {
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }
    return *status_;
}

namespace {

std::vector<std::string> with_listen(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"--listen", "127.0.0.1:0"});
    return extra;
}

}  // namespace

Server::Server(std::vector<std::string> extra, std::vector<std::string> env)
    : process_(with_listen(std::move(extra)), env) {
    // Under the journal the start-up line on standard error is the only one.
    if (std::ranges::find(env, "JOURNAL_STREAM=stderr") != env.end()) {
        const std::string marker = " listening on http://127.0.0.1:";
        for (int i = 0; i < 8 && !line_.contains(marker); ++i) line_ = process_.stderr_line();
        auto at = line_.find(marker);
        if (at == std::string::npos)
            throw std::runtime_error("server did not start: " + line_ + process_.stderr_text());
        port_ = static_cast<unsigned short>(std::stoi(line_.substr(at + marker.size())));
        return;
    }
    line_ = process_.first_line();
    const std::string prefix = "TOVIK server listening on http://127.0.0.1:";
    if (!line_.starts_with(prefix))
        throw std::runtime_error("server did not start: " + line_ + process_.stderr_text());
    port_ = static_cast<unsigned short>(std::stoi(line_.substr(prefix.size())));
}

Server::~Server() {
    if (!stopped_) {
        process_.signal(SIGTERM);
        process_.wait();
    }
}

int Server::stop(int number) {
    process_.signal(number);
    stopped_ = true;
    return process_.wait();
}

Client::Client(unsigned short port, const std::string& source) : stream_(io_) {
    if (!source.empty()) {
        stream_.socket().open(tcp::v4());
        stream_.socket().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void Client::send(const Request& request) {
    http::write(stream_, request);
}

Response Client::receive(bool head) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    parser.skip(head);
    http::read(stream_, buffer_, parser);
    return parser.release();
}

Response Client::fetch(const Request& request) {
    send(request);
    return receive(request.method() == http::verb::head);
}

void Client::write_raw(std::string_view bytes) {
    asio::write(stream_.socket(), asio::buffer(bytes));
}

std::string Client::read_until_closed() {
    std::string text(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    char chunk[4096];
    beast::error_code ec;
    while (true) {
        auto n = stream_.socket().read_some(asio::buffer(chunk), ec);
        if (ec) break;
        text.append(chunk, n);
    }
    return text;
}

Request request(http::verb method, std::string target,
                std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Request r{method, target, 11};
    r.set(http::field::host, "127.0.0.1");
    for (auto& [name, value] : headers) r.insert(name, value);
    r.body() = std::move(body);
    if (method != http::verb::get && method != http::verb::head) r.prepare_payload();
    return r;
}

Response fetch(unsigned short port, const Request& r) {
    return Client(port).fetch(r);
}

Request api_request(std::string body, std::string token,
                    std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", "application/json"}, {"X-Tovik", "workspace"}};
    if (!token.empty()) headers.emplace_back("Cookie", "tovik_session=" + token);
    for (auto& header : extra) headers.push_back(header);
    return request(http::verb::post, "/api/workspace", headers, std::move(body));
}

Response api(unsigned short port, std::string body, std::string token) {
    return fetch(port, api_request(std::move(body), std::move(token)));
}

std::optional<std::string> cookie_token(const Response& response) {
    auto it = response.find(http::field::set_cookie);
    if (it == response.end()) return std::nullopt;
    std::string value(it->value());
    const std::string prefix = "tovik_session=";
    if (!value.starts_with(prefix)) return std::nullopt;
    return value.substr(prefix.size(), value.find(';') - prefix.size());
}

std::string register_body(const std::string& username, const std::string& workspace) {
    return R"({"kind":"register","username":")" + username +
           R"(","password":"correct horse battery staple","name":"Tester","workspace":")" +
           workspace + R"("})";
}

std::string sign_up(unsigned short port, const std::string& username) {
    auto response = api(port, register_body(username));
    if (response.result_int() != 200) throw std::runtime_error("register: " + response.body());
    auto token = cookie_token(response);
    if (!token) throw std::runtime_error("register set no cookie");
    return *token;
}

void Storm::start(unsigned short port, const std::string& token) {
    down_ = false;
    writers_.emplace_back([this, port, token] {
        try {
            Client client(port);
            while (!down_) {
                std::string workspace = "c" + std::to_string(counter_++);
                Response response = client.fetch(
                    api_request(R"({"kind":"create","name":")" + workspace + "\"}", token));
                if (response.result_int() == 200) {
                    std::lock_guard lock(mutex_);
                    acknowledged_.insert(workspace);
                }
            }
        } catch (const std::exception&) {
            // The server went down under this writer.
        }
    });
}

void Storm::stop() {
    down_ = true;
    for (auto& writer : writers_) writer.join();
    writers_.clear();
}

std::set<std::string> Storm::acknowledged() {
    std::lock_guard lock(mutex_);
    return acknowledged_;
}

}  // namespace harness
