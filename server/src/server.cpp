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
#include <boost/beast/core/flat_buffer.hpp>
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
#include <limits>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view api_path = "/api/workspace";
constexpr std::string_view cookie_name = "tovik_session";
constexpr int cookie_lifetime = 8 * 60 * 60;  // the session's own lifetime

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

// Host names that no one else's DNS can point at this server: the loopback names
// and the address it listens on. A page on another name, even one resolving to
// this machine (DNS rebinding), is a foreign origin.
bool own_host(std::string_view host, std::string_view own_origin) {
    std::string_view name = host_name(host);
    return iequals(name, "localhost") || name == "[::1]" ||
           iequals(name, host_name(own_origin.substr(own_origin.find("//") + 2))) ||
           (name.starts_with("127.") &&
            name.find_first_not_of("0123456789.") == std::string_view::npos);
}

bool is_json_type(std::string_view content_type) {
    return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

// A malformed request, as opposed to a connection that ended or timed out.
bool parse_failure(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool idle = true;  // waiting for a request; only touched on the connection's strand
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
    if (ec) acceptor_.close();
    return ec;
}

unsigned short Server::port() const {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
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
        auto [ec, socket] = co_await acceptor_.async_accept(runtime_.next(), use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
            // Out of descriptors and the like: back off a little instead of spinning.
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(50));
            co_await pause.async_wait(use_tuple);
            continue;
        }
        auto connection = std::make_shared<Connection>(std::move(socket));
        {
            std::lock_guard lock(connections_mutex_);
            if (connections_.size() >= settings_.max_connections) {
                beast::error_code ignored;
                connection->stream.socket().close(ignored);
                continue;
            }
            connections_.emplace(connection.get(), connection);
        }
        auto executor = connection->stream.get_executor();
        asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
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
                    if (connection->idle) connection->stream.cancel();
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
    auto& stream = connection->stream;
    beast::flat_buffer buffer;
    bool linger = false;  // input may be left unread
    try {
        while (true) {
            connection->idle = true;
            if (stopping_) break;
            if (buffer.size() == 0) {
                stream.expires_after(settings_.idle_timeout);
                auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
                if (ec) break;
                buffer.commit(n);
            }
            connection->idle = false;

            stream.expires_after(settings_.read_timeout);
            http::request_parser<http::string_body> parser;
            parser.header_limit(static_cast<std::uint32_t>(settings_.header_limit));
            // The body's limit applies once the header is in, so that an announced
            // oversize body is answered rather than failing the header.
            parser.body_limit(std::numeric_limits<std::uint64_t>::max());
            auto [ec, header_bytes] =
                co_await http::async_read_header(stream, buffer, parser, use_tuple);
            std::optional<Response> refusal;
            if (ec == http::error::header_limit) {
                refusal = plain_response(http::status::request_header_fields_too_large,
                                         "Request header fields too large");
            } else if (ec && parse_failure(ec)) {
                refusal = plain_response(http::status::bad_request, "Bad request");
            } else if (ec) {
                break;  // timeout, reset or end of stream
            }
            if (refusal) {
                refusal->keep_alive(false);
                if (settings_.temporary) refusal->set("x-tovik-temporary", "1");
                refusal->prepare_payload();
                stream.expires_after(settings_.write_timeout);
                co_await http::async_write(stream, *refusal, use_tuple);
                linger = true;
                break;
            }

            auto declared = parser.content_length();
            bool too_large = declared && *declared > settings_.body_limit;
            parser.body_limit(settings_.body_limit);
            if (!too_large && !parser.is_done()) {
                const auto& header = parser.get();
                if (iequals(header[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> go_on{http::status::continue_, 11};
                    co_await http::async_write(stream, go_on, use_tuple);
                }
                auto [body_ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
                if (body_ec == http::error::body_limit) {
                    too_large = true;
                } else if (body_ec) {
                    if (!parse_failure(body_ec)) break;
                    auto bad = plain_response(http::status::bad_request, "Bad request");
                    bad.keep_alive(false);
                    if (settings_.temporary) bad.set("x-tovik-temporary", "1");
                    bad.prepare_payload();
                    stream.expires_after(settings_.write_timeout);
                    co_await http::async_write(stream, bad, use_tuple);
                    linger = true;
                    break;
                }
            }

            Request request = parser.release();
            bool keep_alive = request.keep_alive();
            Response response = co_await handle(std::move(request), too_large);
            // An unread body leaves the stream unusable for another request.
            response.keep_alive(keep_alive && !too_large && !stopping_);
            stream.expires_after(settings_.write_timeout);
            auto [write_ec, written] = co_await http::async_write(stream, response, use_tuple);
            linger = too_large;
            if (write_ec || !response.keep_alive()) break;
        }
    } catch (...) {
        // Whatever went wrong belongs to this connection alone; drop it.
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
    std::lock_guard lock(connections_mutex_);
    connections_.erase(connection.get());
}

asio::awaitable<Response> Server::handle(Request request, bool too_large) {
    Response response;
    if (path_of(request.target()) == api_path) {
        response = co_await api(request, too_large);
    } else if (too_large) {
        response = plain_response(http::status::payload_too_large, "Payload too large");
    } else {
        response = page(request);
    }
    finish(response, request);
    co_return response;
}

void Server::finish(Response& response, const Request& request) const {
    if (settings_.temporary) response.set("x-tovik-temporary", "1");
    if (request.method() == http::verb::head) {
        // Same header as GET, no body.
        auto size = response.body().size();
        response.body().clear();
        response.content_length(size);
    } else {
        response.prepare_payload();
    }
}

bool Server::allowed_origin(const Request& request) const {
    auto field = request.find(http::field::origin);
    if (field == request.end()) return true;
    std::string_view origin = field->value();
    if (iequals(origin, settings_.origin)) return true;
    std::string_view host = request[http::field::host];
    if (host.empty()) return false;
    if (own_host(host, settings_.origin) && iequals(origin, "http://" + std::string(host)))
        return true;
    // Behind an HTTPS proxy (the only place a Secure cookie travels) the page's own
    // origin is https.
    return settings_.secure_cookie && iequals(origin, "https://" + std::string(host));
}

asio::awaitable<Response> Server::api(const Request& request, bool too_large) {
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

    boost::system::error_code ec;
    json::value value = json::parse(request.body(), ec);
    if (ec)
        co_return api_response(http::status::bad_request,
                               json_text("The request body is not JSON: " + ec.message()));
    auto action = model::read(value);
    if (!action) co_return api_response(http::status::bad_request, json_text(action.error()));

    const std::string token = cookie_value(request);
    std::string slot = token;
    Outcome outcome = co_await run(slot, std::move(*action));
    if (!outcome) co_return error_response(outcome.error());

    Response response = api_response(http::status::ok, model::write(*outcome));
    if (slot != token) {
        std::string cookie = std::string(cookie_name) + "=" + slot +
                             "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=" +
                             (slot.empty() ? "0" : std::to_string(cookie_lifetime));
        if (settings_.secure_cookie) cookie += "; Secure";
        response.set(http::field::set_cookie, cookie);
    }
    co_return response;
}

// Runs one action. Calls with the same token run one at a time in arrival order:
// each joins its token's lane, and one drain per lane runs the queued actions back
// to back. The drain hands each result to its waiting request and goes straight on
// to the next action, so passing the turn costs no thread wake-up on the lane's
// critical path (a lock handed from waiter to waiter costs one per request).
asio::awaitable<Outcome> Server::run(std::string& slot, Action action) {
    // An empty slot belongs to nobody: such calls share no session to keep apart.
    if (slot.empty()) co_return co_await execute(slot, std::move(action));

    Job job{&slot, std::move(action)};
    std::shared_ptr<Lane> idle;
    {
        std::lock_guard lock(lanes_mutex_);
        auto& lane = lanes_[slot];
        if (!lane) {
            lane = std::make_shared<Lane>();
            idle = lane;
        }
        lane->queue.push_back(&job);
    }
    if (idle) asio::co_spawn(runtime_.next_lane(), drain(slot, std::move(idle)), asio::detached);
    Permit done = co_await job.done.acquire();
    co_return std::move(job.outcome);
}

asio::awaitable<void> Server::drain(std::string token, std::shared_ptr<Lane> lane) {
    std::deque<Job*> batch;
    while (true) {
        {
            // Take everything queued so far in one go, keeping its order.
            std::lock_guard lock(lanes_mutex_);
            if (lane->queue.empty()) {
                lanes_.erase(token);  // unused now; the next call starts a new lane
                co_return;
            }
            batch.swap(lane->queue);
        }
        for (Job* job : batch) {
            job->outcome = co_await execute(*job->slot, std::move(job->action));
            job->done.release();  // the job may be gone from here on
        }
        batch.clear();
        // Let the other lanes of this thread have their turn: a busy lane would
        // otherwise hold the thread for as long as its queue stays full.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<Outcome> Server::execute(std::string& slot, Action action) const {
    try {
        co_return co_await core_.execute(slot, std::move(action));
    } catch (...) {
        co_return std::unexpected(Error::internal);
    }
}

Response Server::page(const Request& request) const {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response response = plain_response(http::status::method_not_allowed, "Method not allowed");
        response.set(http::field::allow, "GET, HEAD");
        return response;
    }
    const assets::Asset& asset = assets::resolve(request.target());
    Response response{http::status::ok, 11};
    response.set(http::field::content_type, asset.type);
    response.set(http::field::vary, "Accept-Encoding");
    response.set(http::field::cache_control, asset.path.starts_with("/assets/")
                                                 ? "public, max-age=31536000, immutable"
                                                 : "no-cache");
    if (asset.type.starts_with("text/html")) {
        response.set("Content-Security-Policy", assets::policy());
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
