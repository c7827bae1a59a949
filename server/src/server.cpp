#include "server.hpp"

#include "tovik/assets.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view api_path = "/api/workspace";
constexpr std::string_view cookie_name = "tovik_session";
constexpr std::int64_t cookie_lifetime = Core::session_lifetime;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Calls `each(item)` for every `separator`-separated, trimmed item.
template <typename F>
void split(std::string_view text, char separator, F each) {
    while (true) {
        auto end = text.find(separator);
        each(trim(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

// Whether Accept-Encoding admits br: listed with a non-zero quality, or covered by
// a non-zero "*" without being refused by name.
bool accepts_brotli(std::string_view header) {
    std::optional<bool> named, any;
    split(header, ',', [&](std::string_view item) {
        if (item.empty()) return;
        auto semicolon = item.find(';');
        std::string_view coding = trim(item.substr(0, semicolon));
        bool admitted = true;
        if (semicolon != std::string_view::npos) {
            split(item.substr(semicolon + 1), ';', [&](std::string_view parameter) {
                if (parameter.empty() || std::tolower(parameter[0]) != 'q') return;
                std::string_view rest = trim(parameter.substr(1));
                if (!rest.starts_with('=')) return;
                std::string_view q = trim(rest.substr(1));
                // Any non-zero quality ("1", "0.5", "0.001") admits; "0", "0.0", "0.000" do not.
                admitted = q.find_first_not_of("0.") != std::string_view::npos;
            });
        }
        if (iequals(coding, "br")) named = admitted;
        if (coding == "*") any = admitted;
    });
    if (named) return *named;
    return any.value_or(false);
}

std::string cookie_value(const Request& request) {
    std::string value;
    bool found = false;
    auto [first, last] = request.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        split(field->value(), ';', [&](std::string_view pair) {
            if (found) return;
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != cookie_name) return;
            std::string_view v = trim(pair.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = v;
            found = true;
        });
        if (found) break;
    }
    return value;
}

std::string json_text(std::string_view text) {
    return json::serialize(json::string(text));
}

http::status status_of(Error error) {
    switch (error) {
        case Error::invalid:
            return http::status::bad_request;
        case Error::credentials:
        case Error::unauthorized:
            return http::status::unauthorized;
        case Error::forbidden:
            return http::status::forbidden;
        case Error::taken:
            return http::status::conflict;
        case Error::busy:
            return http::status::too_many_requests;
        case Error::internal:
            break;
    }
    return http::status::internal_server_error;
}

Response api_response(http::status status, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

Response error_response(Error error) {
    return api_response(status_of(error), model::write(error));
}

Response plain_response(http::status status, std::string_view text) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(text) + "\n";
    return response;
}

// "name" of "name:port", "[v6]" of "[v6]:port".
std::string_view host_name(std::string_view host) {
    return host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
}

bool is_json_type(std::string_view content_type) {
    return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

std::string address_text(asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// Whose sign-in attempts an address's are: an IPv4 address's own, an IPv6
// address's /64 (what one host is given to rotate through), zone left out.
std::string client_key(asio::ip::address address) {
    if (address.is_v4() || address.to_v6().is_v4_mapped()) return address_text(address);
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// Now as an HTTP date (IMF-fixdate), made once a second per thread.
std::string_view http_date() {
    thread_local std::time_t made_at = 0;
    thread_local char text[32] = {};
    std::time_t now = std::time(nullptr);
    if (now != made_at) {
        std::tm parts{};
        gmtime_r(&now, &parts);
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        made_at = now;
    }
    return text;
}

// Without a token there is no session to find: the answer is known without the
// store, so it never waits behind others' store work.
std::optional<Outcome> sessionless(const Action& action) {
    if (std::holds_alternative<action::Register>(action) ||
        std::holds_alternative<action::Login>(action))
        return std::nullopt;
    if (std::holds_alternative<action::Current>(action) ||
        std::holds_alternative<action::Logout>(action))
        return Outcome(std::nullopt);
    return Outcome(std::unexpected(Error::unauthorized));
}

// Run on the store thread: the outcome's text is written, and its view freed,
// by the thread that built the view. Freed on a connection's thread instead,
// its many small blocks go back to the store thread's heap under that heap's
// lock and leave it fragmented for the next action. Should writing fail, the
// view stays and the connection's thread writes it.
void write_there(Outcome& outcome, void* text) {
    if (!outcome) return;
    try {
        static_cast<std::optional<std::string>*>(text)->emplace(model::write(*outcome));
        outcome->reset();
    } catch (const std::exception&) {
    }
}

}  // namespace

struct Server::Connection {
    Connection(tcp::socket socket, std::string peer, std::string key)
        : stream(std::move(socket)), address(std::move(peer)), client(std::move(key)) {}
    beast::tcp_stream stream;
    const std::string address;  // the peer's, as text
    const std::string client;   // the peer's attempts are counted under this
    // Since when it has waited for a request (steady clock ticks), or zero while
    // one is handled. Read by other threads to pick the connection to close.
    std::atomic<Clock::rep> waiting_since{0};
    std::atomic<bool> closing{false};  // told to make room; under connections_mutex_
    bool waiting() const { return waiting_since.load(std::memory_order_relaxed) != 0; }
};

Server::Server(Runtime& runtime, const Core& core, Settings settings)
    : runtime_(runtime),
      core_(core),
      settings_(std::move(settings)),
      acceptor_(runtime.main()),
      signals_(acceptor_.get_executor(), SIGINT, SIGTERM) {}

beast::error_code Server::listen(const tcp::endpoint& endpoint) {
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) port_ = acceptor_.local_endpoint(ec).port();
    if (ec) {
        acceptor_.close();
        return ec;
    }
    origin_ = "http://" + settings_.host + ":" + std::to_string(port_);
    return ec;
}

void Server::start(std::function<void(bool)> stopped) {
    stopped_ = std::move(stopped);
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
    signals_.async_wait([this](const beast::error_code& ec, int) {
        if (!ec) asio::co_spawn(acceptor_.get_executor(), stop(), asio::detached);
    });
}

asio::awaitable<void> Server::accept() {
    while (!stopping_) {
        make_room();
        auto [ec, socket] = co_await acceptor_.async_accept(runtime_.next(), use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            // Out of descriptors and the like: back off a little instead of spinning.
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        beast::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;
        auto connection = std::make_shared<Connection>(
            std::move(socket), address_text(peer.address()), client_key(peer.address()));
        connection->waiting_since = Clock::now().time_since_epoch().count();
        {
            std::lock_guard lock(connections_mutex_);
            connections_.emplace(connection.get(), connection);
        }
        auto executor = connection->stream.get_executor();
        // The one place where a connection's failure stops: it ends that connection only.
        asio::co_spawn(executor, serve(std::move(connection)), [](std::exception_ptr) {});
    }
}

// At the cap, the connection that has waited longest for a request is closed
// before another is accepted: held idle or trickling connections then cost a
// newcomer nothing but their own place.
void Server::make_room() {
    std::lock_guard lock(connections_mutex_);
    while (connections_.size() - closing_ >= settings_.max_connections) {
        std::shared_ptr<Connection> oldest;
        Clock::rep oldest_since = 0;
        for (auto& [raw, weak] : connections_) {
            if (raw->closing.load(std::memory_order_relaxed)) continue;
            Clock::rep since = raw->waiting_since.load(std::memory_order_relaxed);
            if (since == 0 || (oldest && since >= oldest_since)) continue;
            if (auto connection = weak.lock()) {
                oldest = std::move(connection);
                oldest_since = since;
            }
        }
        if (!oldest) return;  // every connection is busy with a request: accept waits
        oldest->closing = true;
        ++closing_;
        asio::post(oldest->stream.get_executor(), [oldest] {
            if (oldest->waiting()) oldest->stream.cancel();
        });
    }
}

asio::awaitable<void> Server::stop() {
    stopping_ = true;
    beast::error_code ignored;
    acceptor_.close(ignored);
    {
        // Idle connections close now; busy ones close after their response.
        std::lock_guard lock(connections_mutex_);
        for (auto& [raw, weak] : connections_) {
            if (auto connection = weak.lock()) {
                asio::post(connection->stream.get_executor(), [connection] {
                    if (connection->waiting()) connection->stream.cancel();
                });
            }
        }
    }
    auto deadline = std::chrono::steady_clock::now() + settings_.drain_timeout;
    asio::steady_timer timer(acceptor_.get_executor());
    bool clean = false;
    while (true) {
        {
            std::lock_guard lock(connections_mutex_);
            clean = connections_.empty();
        }
        if (clean || std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(use_tuple);
    }
    if (stopped_) stopped_(clean);
}

asio::awaitable<void> Server::serve(std::shared_ptr<Connection> connection) {
    // However the connection ends, it leaves the books.
    struct Leave {
        Server& server;
        Connection* connection;
        ~Leave() {
            std::lock_guard lock(server.connections_mutex_);
            if (connection->closing) --server.closing_;
            server.connections_.erase(connection);
        }
    } leave{*this, connection.get()};
    auto& stream = connection->stream;
    const auto& timings = settings_.timings;
    Reader reader(settings_.budgets);
    bool linger = false;  // input may be left unread
    // Answers a request that cannot be read and ends the connection.
    auto refuse = [&](http::status status, std::string_view text) -> asio::awaitable<void> {
        Response refusal = plain_response(status, text);
        refusal.keep_alive(false);
        finish(refusal, false);
        stream.expires_after(settings_.write_timeout);
        co_await http::async_write(stream, refusal, use_tuple);
        linger = true;
    };
    auto receive = [&]() -> asio::awaitable<bool> {
        auto [ec, n] = co_await stream.async_read_some(reader.prepare(), use_tuple);
        if (ec) co_return false;  // timeout, reset or end of stream
        reader.commit(n);
        co_return true;
    };
    while (!stopping_ && !connection->closing) {
        connection->waiting_since = Clock::now().time_since_epoch().count();
        reader.next();
        if (reader.buffered() == 0) {
            stream.expires_after(timings.idle);
            if (!co_await receive()) break;
        }

        // Header and body have one deadline from the request's first byte, so a
        // client that trickles its bytes is closed as soon as one that sends none.
        stream.expires_after(timings.request);
        std::optional<Fault> fault;
        bool too_large = false, ended = false;
        while (true) {
            auto step = reader.parse();
            if (!step) {
                fault = step.error();
                break;
            }
            if (*step == Reader::Step::done) break;
            if (*step == Reader::Step::header) {
                // An announced oversize body is answered without being read.
                too_large = reader.announced_too_large();
                if (too_large) break;
                if (!reader.complete() &&
                    iequals(reader.request()[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> go_on{http::status::continue_, 11};
                    co_await http::async_write(stream, go_on, use_tuple);
                }
                continue;
            }
            if (!co_await receive()) {
                ended = true;
                break;
            }
        }
        if (ended) break;
        if (fault == Fault::body_too_large) {
            too_large = true;
        } else if (fault) {
            co_await refuse(status_of(*fault), text_of(*fault));
            break;
        }
        connection->waiting_since = 0;

        Request request = reader.release();
        bool keep_alive = request.keep_alive();
        Response response = co_await handle(request, too_large, *connection);
        // An unread body leaves the stream unusable for another request.
        response.keep_alive(keep_alive && !too_large && !stopping_);
        stream.expires_after(settings_.write_timeout);
        auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
        linger = too_large;
        if (write_ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
        // Closing with unread input makes the kernel reset the connection, which can
        // destroy the answer before the client reads it: read and drop what still comes.
        stream.expires_after(std::chrono::seconds(2));
        std::size_t dropped = 0;
        char sink[4096];
        while (dropped < 1024 * 1024) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) break;
            dropped += n;
        }
    }
    stream.close();
}

asio::awaitable<Response> Server::handle(Request& request, bool too_large,
                                         const Connection& connection) {
    Response response;
    if (path_of(request.target()) == api_path) {
        response = co_await api(request, too_large, connection);
    } else if (too_large) {
        response = plain_response(http::status::payload_too_large, "Payload too large");
    } else {
        response = page(request);
    }
    finish(response, request.method() == http::verb::head);
    co_return response;
}

// Every response, refusals included, goes out through here.
void Server::finish(Response& response, bool head) const {
    response.set(http::field::date, http_date());
    if (settings_.temporary) response.set("x-tovik-temporary", "1");
    if (head) {
        // Same header as GET, no body.
        auto size = response.body().size();
        response.body().clear();
        response.content_length(size);
    } else {
        response.prepare_payload();
    }
}

// Host names that no one else's DNS can point at this server: the loopback names
// and the address it listens on. A page on another name, even one resolving to
// this machine (DNS rebinding), is a foreign origin.
bool Server::own_host(std::string_view host) const {
    std::string_view name = host_name(host);
    return iequals(name, "localhost") || name == "[::1]" || iequals(name, settings_.host) ||
           (name.starts_with("127.") &&
            name.find_first_not_of("0123456789.") == std::string_view::npos);
}

bool Server::allowed_origin(const Request& request) const {
    std::string_view host = request[http::field::host];
    auto field = request.find(http::field::origin);
    // Without an Origin (an older browser, a tool) the Host alone must be ours.
    if (field == request.end())
        return own_host(host) ||
               (settings_.public_origin && iequals(host, settings_.public_origin->host));
    std::string_view origin = field->value();
    if (iequals(origin, origin_)) return true;
    if (settings_.public_origin && iequals(origin, settings_.public_origin->text())) return true;
    if (host.empty()) return false;
    std::string_view scheme = origin.substr(0, origin.find("://"));
    if (!iequals(origin.substr(std::min(origin.size(), scheme.size() + 3)), host)) return false;
    if (iequals(scheme, "http")) return own_host(host);
    // Behind an HTTPS proxy (the only place a Secure cookie travels) the page's own
    // origin is https.
    return iequals(scheme, "https") && settings_.secure_cookie;
}

// The address whose attempts are counted: the peer's, or behind the trusted
// proxy the last one it added to X-Forwarded-For.
std::string Server::client_of(const Request& request, const Connection& connection) const {
    if (!settings_.trusted_proxy || connection.address != address_text(*settings_.trusted_proxy))
        return connection.client;
    std::string_view forwarded;
    auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto field = first; field != last; ++field) forwarded = field->value();
    if (auto comma = forwarded.rfind(','); comma != std::string_view::npos)
        forwarded.remove_prefix(comma + 1);
    beast::error_code ec;
    auto address = asio::ip::make_address(trim(forwarded), ec);
    return ec ? connection.client : client_key(address);
}

asio::awaitable<Response> Server::api(Request& request, bool too_large,
                                      const Connection& connection) {
    if (request.method() != http::verb::post) {
        Response response =
            api_response(http::status::method_not_allowed, model::write(Error::invalid));
        response.set(http::field::allow, "POST");
        co_return response;
    }
    if (!is_json_type(request[http::field::content_type]) || request["X-Tovik"] != "workspace" ||
        !allowed_origin(request))
        co_return error_response(Error::forbidden);
    if (too_large)
        co_return api_response(http::status::payload_too_large, model::write(Error::invalid));

    // A repeated member name is a reading failure of the Action, given as the
    // core words it; anything else the parser refuses is not JSON at all.
    auto value = model::parse(request.body());
    if (!value) {
        std::string fault = std::move(value.error());
        if (!fault.starts_with("duplicate field `"))
            fault = "The request body is not JSON: " + fault;
        co_return api_response(http::status::bad_request, json_text(fault));
    }
    auto action = model::read(*value);
    if (!action) co_return api_response(http::status::bad_request, json_text(action.error()));

    const std::string token = cookie_value(request);
    std::string slot = token;
    Outcome outcome = std::unexpected(Error::internal);
    std::optional<std::string> text;  // the outcome's, when written on the store thread
    if (auto known = token.empty() ? sessionless(*action) : std::nullopt) {
        outcome = std::move(*known);
    } else if (std::holds_alternative<action::Register>(*action) ||
               std::holds_alternative<action::Login>(*action)) {
        // Password work queues behind a gate of two: past a bound, a flood is
        // answered at once instead of growing the queue.
        if (password_actions_.fetch_add(1) < settings_.password_queue)
            outcome = co_await run(slot, std::move(*action), client_of(request, connection), text);
        else
            outcome = std::unexpected(Error::busy);
        password_actions_.fetch_sub(1);
    } else {
        outcome = co_await run(slot, std::move(*action), {}, text);
    }
    if (!outcome) co_return error_response(outcome.error());

    Response response =
        api_response(http::status::ok, text ? std::move(*text) : model::write(*outcome));
    if (slot != token) {
        std::string cookie = std::string(cookie_name) + "=" + slot +
                             "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=" +
                             (slot.empty() ? "0" : std::to_string(cookie_lifetime));
        if (settings_.secure_cookie) cookie += "; Secure";
        response.set(http::field::set_cookie, cookie);
    }
    co_return response;
}

// Runs one action on the store's thread. Calls with the same token take turns
// in arrival order; calls without one share no session to keep apart. Either
// way an action still waiting for the thread after the store's wait fails, as a
// wait for the store's connection would.
asio::awaitable<Outcome> Server::run(std::string& slot, Action action, std::string_view client,
                                     std::optional<std::string>& text) {
    auto deadline = Clock::now() + settings_.store_wait;
    if (slot.empty()) {
        co_return co_await asio::co_spawn(
            runtime_.store(),
            [&]() -> asio::awaitable<Outcome> {
                if (Clock::now() >= deadline) co_return std::unexpected(Error::internal);
                Outcome outcome = co_await core_.execute(slot, std::move(action), client);
                write_there(outcome, &text);
                co_return outcome;
            },
            asio::use_awaitable);
    }
    Lane* lane = nullptr;
    const std::string* token = nullptr;  // the lane's key: `slot` may change meanwhile
    {
        std::lock_guard lock(lanes_mutex_);
        auto it = lanes_.try_emplace(slot, core_, runtime_.store().get_executor()).first;
        token = &it->first;
        lane = &it->second;
        ++lane->users;
    }
    Outcome outcome =
        co_await lane->turns.execute(slot, std::move(action), client, deadline,
                                     [&text](Outcome& done) { write_there(done, &text); });
    std::lock_guard lock(lanes_mutex_);
    if (--lane->users == 0) lanes_.erase(lanes_.find(*token));
    co_return outcome;
}

Response Server::page(const Request& request) const {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response response = plain_response(http::status::method_not_allowed, "Method not allowed");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    const assets::Asset& asset = assets::resolve(request.target());
    // Only page routes fall back to index.html: a missing script or style is
    // missing, not a page that would be read as one.
    if (path_of(request.target()).starts_with("/assets/") &&
        asset.path != path_of(request.target()))
        return plain_response(http::status::not_found, "Not found");
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, asset.type);
    response.set(http::field::vary, "Accept-Encoding");
    response.set(http::field::cache_control, asset.path.starts_with("/assets/")
                                                 ? "public, max-age=31536000, immutable"
                                                 : "no-cache");
    if (asset.type.starts_with("text/html")) {
        // The desktop shows the page in its own window; in a browser, no other
        // site may frame it.
        response.set("Content-Security-Policy", assets::policy() + "; frame-ancestors 'none'");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Referrer-Policy", "no-referrer");
    }
    if (accepts_brotli(request[http::field::accept_encoding])) {
        response.set(http::field::content_encoding, "br");
        response.body().assign(reinterpret_cast<const char*>(asset.brotli.data()),
                               asset.brotli.size());
    } else if (auto bytes = assets::decompress(asset)) {
        response.body() = std::move(*bytes);
    } else {
        return plain_response(http::status::internal_server_error, "Damaged asset");
    }
    return response;
}

}  // namespace tovik::server
