// The request reader of tovik-server: turns the bytes one connection receives
// into HTTP/1.1 requests, each held to stated budgets (request line and header
// fields, each chunk-size line, the body) that the reader enforces itself. The
// bytes it buffers never exceed the header budget; what it refuses it names as a
// Fault, which ends the connection. The server and the fuzz target use this one
// reader. One Reader per connection: not to be shared between threads.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace tovik::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

struct Budgets {
    // The request line and the header fields together, final empty line included.
    std::size_t header = 16 * 1024;
    // Header fields: each costs far more held than the few bytes it takes to send.
    std::size_t fields = 100;
    // One chunk-size line with its extensions and CRLF; for the last chunk, its
    // line and the trailer section after it. Trailer fields are refused.
    std::size_t chunk_line = 4 * 1024;
    std::size_t body = 64 * 1024;
};

enum class Fault {
    malformed,             // 400: not HTTP/1.1 as read here (no Host or a bad one, obs-fold, ...)
    header_too_large,      // 431: over the header or field budget
    trailer,               // 431: trailer fields, which no request here needs
    chunk_line_too_large,  // 413: a chunk-size line (extensions) over its budget
    body_too_large,        // 413: the body over its budget
    unsupported_coding,    // 501: a transfer coding other than a lone "chunked"
};

boost::beast::http::status status_of(Fault fault);
std::string_view text_of(Fault fault);

class Reader {
  public:
    enum class Step {
        more,    // give it more bytes
        header,  // the header is in and checked; once per request
        done,    // the request is complete
    };

    explicit Reader(Budgets budgets = {});
    Reader(const Reader&) = delete;  // the parser calls back into it
    Reader& operator=(const Reader&) = delete;

    // Room for the next read from the peer; never empty.
    boost::asio::mutable_buffer prepare();
    void commit(std::size_t n);
    // Bytes received and not yet parsed (a pipelined request's among them).
    std::size_t buffered() const { return buffer_.size(); }
    // Bytes held for the connection: what is buffered plus the space kept for it.
    std::size_t held() const { return buffer_.capacity(); }

    // Starts the next request; bytes already received are kept for it.
    void next();
    // Parses what has been received. After a Fault the request is over.
    std::expected<Step, Fault> parse();

    // After `header`: the request so far. An absolute-form target is read as
    // its path, its authority taking the place of Host; an HTTP/1.0 request
    // with a transfer coding does not keep the connection alive.
    const Request& request() const { return parser_->get(); }
    // After `header`: whether the body announced is over the body budget. It
    // is then left unread: parsing on gives body_too_large, before any of it
    // is stored or room is made for it.
    bool announced_too_large() const { return announced_too_large_; }
    // After `header`: whether the client waits for a 100 (Continue) before it
    // sends the body still to come. An HTTP/1.0 client's expectation is
    // ignored (RFC 9110, 10.1.1): it may not understand the interim answer.
    bool expects_continue() const;
    bool complete() const { return done_ || parser_->is_done(); }
    Request release() { return parser_->release(); }

    const Budgets& budgets() const { return budgets_; }

  private:
    using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;

    std::expected<Step, Fault> parse_header();
    std::expected<Step, Fault> parse_body();
    std::expected<void, Fault> check_header();
    std::expected<Step, Fault> end_last_chunk();

    Budgets budgets_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    bool header_done_ = false;
    bool announced_too_large_ = false;
    std::size_t scanned_ = 0;  // header bytes already looked at for the end of the header
    std::size_t lines_ = 0;    // header lines seen so far
    // Set by the parser's chunk-header callback, which stops it there.
    std::optional<Fault> chunk_fault_;
    bool last_chunk_ = false;
    bool done_ = false;
    std::function<void(std::uint64_t, std::string_view, boost::beast::error_code&)> on_chunk_;
};

}  // namespace tovik::server
