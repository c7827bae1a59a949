#include "session.hpp"

#include "page.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// One request as read: complete, left with its body unread, or refused.
struct Session::Incoming {
    std::optional<Request> request;  // absent when refused
    bool too_large = false;          // its body is over budget, left unread
    std::optional<Fault> fault;      // why it cannot be read
    Clock::time_point began{};       // its first byte, kept for the access log
};

Session::Session(tcp::socket socket, const Site& site, Peer peer, Deadlines& deadlines)
    : peer(std::move(peer)),
      site_(site),
      socket_(std::move(socket)),
      deadline_(deadlines,
                [this] {
                    beast::error_code ignored;
                    socket_.close(ignored);
                }),
      reader_(site.settings.budgets),
      waiting_since_(Clock::now().time_since_epoch().count()) {}

void Session::cancel_if_waiting() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        if (self->waiting()) self->socket_.cancel(ignored);
    });
}

asio::awaitable<void> Session::serve() {
    // Off its thread's books before the last owner, maybe on another thread,
    // destroys it.
    struct Leave {
        Deadline& deadline;
        ~Leave() { deadline.leave(); }
    } leave{deadline_};
    while (!site_.stopping && !closing) {
        auto incoming = co_await read();
        if (!incoming || !co_await respond(*incoming)) break;
    }
    co_await linger();
}

asio::awaitable<bool> Session::receive() {
    auto [ec, n] = co_await socket_.async_read_some(reader_.prepare(), use_tuple);
    if (ec) co_return false;  // timeout, reset or end of stream
    reader_.commit(n);
    co_return true;
}

// The next request; nothing when the peer went or was too slow.
asio::awaitable<std::optional<Session::Incoming>> Session::read() {
    const auto& timings = site_.settings.timings;
    waiting_since_ = Clock::now().time_since_epoch().count();
    reader_.next();
    if (reader_.buffered() == 0) {
        deadline_.after(timings.idle);
        if (!co_await receive()) co_return std::nullopt;
    }
    Incoming incoming;
    if (site_.settings.access_log) incoming.began = Clock::now();

    // Header and body have one deadline from the request's first byte, so a
    // client that trickles its bytes is closed as soon as one that sends none.
    deadline_.after(timings.request);
    while (true) {
        auto step = reader_.parse();
        if (!step) {
            incoming.fault = step.error();
            break;
        }
        if (*step == Reader::Step::done) break;
        if (*step == Reader::Step::header) {
            // An announced oversize body is answered without being read.
            incoming.too_large = reader_.announced_too_large();
            if (incoming.too_large) break;
            if (reader_.expects_continue()) {
                http::response<http::empty_body> go_on{http::status::continue_, 11};
                co_await http::async_write(socket_, go_on, use_tuple);
            }
            continue;
        }
        if (!co_await receive()) co_return std::nullopt;
    }
    if (incoming.fault == Fault::body_too_large) {
        incoming.fault.reset();
        incoming.too_large = true;
    }
    // Answering has no deadline of its own; writing the answer has.
    deadline_.clear();
    if (incoming.fault) co_return incoming;
    waiting_since_ = 0;
    incoming.request.emplace(reader_.release());
    co_return incoming;
}

// Answers one request; whether the connection goes on.
asio::awaitable<bool> Session::respond(Incoming& incoming) {
    const auto& settings = site_.settings;
    Response response;
    shared_body_ = {};
    if (incoming.fault) {
        // A request that cannot be read is answered and ends the connection.
        response = plain_response(status_of(*incoming.fault), text_of(*incoming.fault));
        response.keep_alive(false);
        complete(response, false);
    } else {
        bool keep_alive = incoming.request->keep_alive();
        response = co_await route(*incoming.request, incoming.too_large);
        // An unread body leaves the stream unusable for another request.
        response.keep_alive(keep_alive && !incoming.too_large && !site_.stopping);
    }
    deadline_.after(settings.write_timeout);
    const std::string_view body = shared_body_.empty() ? response.body() : shared_body_;
    const std::array<asio::const_buffer, 2> wire{asio::buffer(header(response)),
                                                 asio::buffer(body)};
    auto [write_ec, written] = co_await asio::async_write(socket_, wire, use_tuple);
    linger_ = incoming.fault || incoming.too_large;
    if (settings.access_log) log_access(incoming, response.result_int(), written);
    co_return !incoming.fault && !write_ec && response.keep_alive();
}

// Closing with unread input makes the kernel reset the connection, which can
// destroy the answer before the client reads it: read and drop what still comes.
asio::awaitable<void> Session::linger() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger_) {
        deadline_.after(std::chrono::seconds(2));
        std::size_t dropped = 0;
        char sink[4096];
        while (dropped < 1024 * 1024) {
            auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
            if (ec) break;
            dropped += n;
        }
    }
    socket_.close(ignored);
}

asio::awaitable<Response> Session::route(Request& request, bool too_large) {
    Response response;
    std::size_t shared = 0;
    if (path_of(request.target()) == api_path) {
        response = co_await site_.api.answer(request, too_large, peer);
    } else if (too_large) {
        response = plain_response(http::status::payload_too_large, "Payload too large");
    } else {
        PageAnswer answer = page(request, site_.settings.log);
        response = std::move(answer.response);
        shared = answer.body.size();
        if (request.method() != http::verb::head) shared_body_ = answer.body;
    }
    complete(response, request.method() == http::verb::head, shared);
    co_return response;
}

// The response's header as it goes on the wire, in a buffer kept for the
// next: sent with the body in one call, with no serialiser state to step
// through and no allocation once the buffer has grown to a header's size.
const std::string& Session::header(const Response& response) {
    wire_.clear();
    wire_ += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    wire_ += std::to_string(response.result_int());
    wire_ += ' ';
    auto reason = response.reason();
    wire_ += reason.empty() ? http::obsolete_reason(response.result()) : reason;
    wire_ += "\r\n";
    for (const auto& field : response.base()) {
        wire_ += field.name_string();
        wire_ += ": ";
        wire_ += field.value();
        wire_ += "\r\n";
    }
    wire_ += "\r\n";
    return wire_;
}

// Every response, refusals included, goes out through here.
void Session::complete(Response& response, bool head, std::size_t shared) const {
    response.set(http::field::date, http_date());
    if (site_.settings.temporary) response.set("x-tovik-temporary", "1");
    if (head || shared != 0) {
        // Same header as GET, no body (or a body sent from where it is kept).
        auto size = shared != 0 ? shared : response.body().size();
        response.body().clear();
        response.content_length(size);
    } else {
        response.prepare_payload();
    }
}

// "access 127.0.0.1 POST /api/workspace 200 312 1.204": the client (after the
// trusted proxy), method, path without its query, status, bytes written (header
// included) and milliseconds from the first byte to the last one written. The
// line's own time is when the answer went out.
void Session::log_access(const Incoming& incoming, unsigned status, std::size_t bytes) const {
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - incoming.began)
            .count();
    char figures[64];
    std::snprintf(figures, sizeof figures, " %u %zu %lld.%03lld", status, bytes,
                  static_cast<long long>(micros / 1000), static_cast<long long>(micros % 1000));
    std::string line = "access ";
    if (incoming.request) {
        const Request& request = *incoming.request;
        line += site_.policy.client_address(request, peer);
        line += ' ';
        line += printable(request.method_string(), 32);
        line += ' ';
        line += printable(path_of(request.target()));
    } else {
        line += peer.address;
        line += " - -";
    }
    line += figures;
    site_.settings.log.info(line);
}

}  // namespace tovik::server
