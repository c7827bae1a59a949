#include "reader.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>

namespace tovik::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// What one read asks for when nothing is waiting: enough for most requests.
constexpr std::size_t first_read = 4096;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A Host value, or an absolute-form target's authority without user info:
// uri-host [":" port] (RFC 9110, 7.2; RFC 3986, 3.2.2). Empty is allowed, as
// for a target without an authority.
bool valid_host(std::string_view host) {
    auto in = [](char c, std::string_view set) { return set.find(c) != std::string_view::npos; };
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    constexpr std::string_view sub_delims = "!$&'()*+,;=";
    std::string_view rest = host;
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        // An IPv6 address or IPvFuture: hex digits, ':' and '.', or "v..." with
        // unreserved and sub-delims.
        for (char c : host.substr(1, close - 1))
            if (!std::isalnum(static_cast<unsigned char>(c)) && !in(c, "-._~:") &&
                !in(c, sub_delims))
                return false;
        rest = host.substr(close + 1);
    } else {
        std::size_t end = std::min(host.find(':'), host.size());
        std::string_view name = host.substr(0, end);
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (c == '%') {
                if (i + 2 >= name.size() || !hex(name[i + 1]) || !hex(name[i + 2])) return false;
                i += 2;
            } else if (!std::isalnum(static_cast<unsigned char>(c)) && !in(c, "-._~") &&
                       !in(c, sub_delims)) {
                return false;
            }
        }
        rest = host.substr(end);
    }
    if (rest.empty()) return true;
    return rest.starts_with(':') &&
           rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

std::size_t count(const Request& request, http::field name) {
    auto [first, last] = request.equal_range(name);
    return static_cast<std::size_t>(std::distance(first, last));
}

}  // namespace

http::status status_of(Fault fault) {
    switch (fault) {
        case Fault::malformed:
            return http::status::bad_request;
        case Fault::header_too_large:
        case Fault::trailer:
            return http::status::request_header_fields_too_large;
        case Fault::chunk_line_too_large:
        case Fault::body_too_large:
            return http::status::payload_too_large;
        case Fault::unsupported_coding:
            return http::status::not_implemented;
    }
    return http::status::bad_request;
}

std::string_view text_of(Fault fault) {
    switch (fault) {
        case Fault::malformed:
            return "Bad request";
        case Fault::header_too_large:
            return "Request header fields too large";
        case Fault::trailer:
            return "Trailer fields are not accepted";
        case Fault::chunk_line_too_large:
            return "Chunk line too large";
        case Fault::body_too_large:
            return "Payload too large";
        case Fault::unsupported_coding:
            return "Transfer coding not supported";
    }
    return "Bad request";
}

Reader::Reader(Budgets budgets)
    : budgets_(budgets), buffer_(std::max(budgets.header, budgets.chunk_line)) {
    on_chunk_ = [this](std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
        // The line's at least one digit and its CRLF are within its budget too.
        if (extensions.size() + 3 > budgets_.chunk_line) {
            chunk_fault_ = Fault::chunk_line_too_large;
            ec = http::error::bad_chunk_extension;
        } else if (size == 0) {
            // Stopped before the trailer section, which end_last_chunk reads.
            last_chunk_ = true;
            ec = http::error::bad_chunk_extension;
        }
    };
    next();
}

asio::mutable_buffer Reader::prepare() {
    // The buffer's own bound is the header budget; parse() refuses before the
    // buffered bytes reach it, so there is always room.
    std::size_t room = buffer_.max_size() - buffer_.size();
    return buffer_.prepare(
        std::max<std::size_t>(1, buffer_.size() == 0 ? std::min(room, first_read) : room));
}

void Reader::commit(std::size_t n) {
    buffer_.commit(n);
}

void Reader::next() {
    // A connection kept open between requests keeps only a small buffer.
    if (buffer_.size() == 0 && buffer_.capacity() > first_read) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(budgets_.header));
    // The body's budget applies once the header is in, so that a body announced
    // too large is answered rather than failing the header.
    parser_->body_limit(boost::none);
    parser_->on_chunk_header(on_chunk_);
    header_done_ = false;
    announced_too_large_ = false;
    scanned_ = 0;
    lines_ = 0;
    chunk_fault_.reset();
    last_chunk_ = false;
    done_ = false;
}

std::expected<Reader::Step, Fault> Reader::parse() {
    if (done_) return Step::done;
    if (!header_done_) return parse_header();
    return parse_body();
}

// The header is held until its end has arrived, so that its raw bytes can be
// checked before the parser sees them: a line folded onto the one before
// (obs-fold, which the parser would quietly join) and a bare LF are refused.
std::expected<Reader::Step, Fault> Reader::parse_header() {
    auto data = static_cast<const char*>(buffer_.data().data());
    const std::size_t size = buffer_.size();
    std::size_t end = 0;
    for (; scanned_ < size; ++scanned_) {
        if (data[scanned_] != '\n') continue;
        if (scanned_ == 0 || data[scanned_ - 1] != '\r') return std::unexpected(Fault::malformed);
        if (scanned_ >= 3 && data[scanned_ - 2] == '\n') {
            end = scanned_ + 1;
            break;
        }
        // Whether the next line continues this one is known once it has begun.
        if (scanned_ + 1 == size) break;
        char following = data[scanned_ + 1];
        if (following == ' ' || following == '\t') return std::unexpected(Fault::malformed);
        // The request line and then one line per field.
        if (++lines_ > budgets_.fields + 1) return std::unexpected(Fault::header_too_large);
    }
    if (end == 0) {
        if (size >= budgets_.header) return std::unexpected(Fault::header_too_large);
        return Step::more;
    }
    if (end > budgets_.header) return std::unexpected(Fault::header_too_large);

    beast::error_code ec;
    std::size_t used = parser_->put(asio::buffer(data, end), ec);
    if (ec == http::error::header_limit) return std::unexpected(Fault::header_too_large);
    if (ec || used != end || !parser_->is_header_done()) return std::unexpected(Fault::malformed);
    buffer_.consume(used);
    header_done_ = true;
    if (auto checked = check_header(); !checked) return std::unexpected(checked.error());

    auto announced = parser_->content_length();
    announced_too_large_ = announced && *announced > budgets_.body;
    parser_->body_limit(budgets_.body);
    parser_->eager(true);
    return Step::header;
}

bool Reader::expects_continue() const {
    const Request& request = parser_->get();
    return header_done_ && !complete() && request.version() >= 11 &&
           iequals(trim(request[http::field::expect]), "100-continue");
}

std::expected<void, Fault> Reader::check_header() {
    Request& request = parser_->get();
    // Transfer codings other than a lone "chunked" are not read: two readers of
    // a stacked coding may disagree on where the body ends.
    auto [first, last] = request.equal_range(http::field::transfer_encoding);
    if (first != last && (std::next(first) != last || !iequals(trim(first->value()), "chunked")))
        return std::unexpected(Fault::unsupported_coding);
    // An HTTP/1.0 peer that sends a transfer coding may frame its messages
    // otherwise than we read them: answered, then closed (RFC 9112, 6.1).
    if (first != last && request.version() < 11) request.keep_alive(false);
    // HTTP/1.1 requires exactly one Host, whatever the target's form; 1.0 at most one.
    std::size_t hosts = count(request, http::field::host);
    if (hosts > 1 || (hosts == 0 && request.version() >= 11) ||
        !valid_host(request[http::field::host]))
        return std::unexpected(Fault::malformed);
    // The Origin is what the API's checks rest on: one, or none.
    if (count(request, http::field::origin) > 1) return std::unexpected(Fault::malformed);

    std::string_view target = request.target();
    if (target.starts_with('/') || target == "*") return {};
    std::size_t scheme = starts_with_nocase(target, "http://")    ? 7
                         : starts_with_nocase(target, "https://") ? 8
                                                                  : 0;
    if (scheme == 0) return std::unexpected(Fault::malformed);
    // Absolute form: the authority stands for Host, the rest is the target.
    std::string_view rest = target.substr(scheme);
    std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        !valid_host(authority))
        return std::unexpected(Fault::malformed);
    std::string path(rest.substr(authority_end));
    if (!path.starts_with('/')) path.insert(0, "/");
    std::string host(authority);
    request.set(http::field::host, host);
    request.target(path);
    return {};
}

std::expected<Reader::Step, Fault> Reader::parse_body() {
    // The parser would reserve the whole announced length at its first body byte.
    if (announced_too_large_) return std::unexpected(Fault::body_too_large);
    while (!parser_->is_done()) {
        if (buffer_.size() == 0) return Step::more;
        beast::error_code ec;
        std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (chunk_fault_) return std::unexpected(*chunk_fault_);
        if (last_chunk_) return end_last_chunk();
        if (ec == http::error::body_limit) return std::unexpected(Fault::body_too_large);
        if (ec == http::error::need_more) {
            // Only a chunk-size line, or the last one and the trailer section
            // after it, stays buffered unparsed; the CRLF that ended the chunk
            // before and the empty line that ends the trailer section come on top.
            if (buffer_.size() <= budgets_.chunk_line + 4) return Step::more;
            std::string_view pending(static_cast<const char*>(buffer_.data().data()),
                                     budgets_.chunk_line);
            // A line ended within the budget was the last chunk's: the trailer is long.
            std::size_t from = pending.starts_with("\r\n") ? 2 : 0;
            return std::unexpected(pending.find("\r\n", from) == std::string_view::npos
                                       ? Fault::chunk_line_too_large
                                       : Fault::trailer);
        }
        if (ec) return std::unexpected(Fault::malformed);
        if (used == 0) return Step::more;
    }
    done_ = true;
    return Step::done;
}

// The parser stopped at the last chunk, whose line and the end of the trailer
// section it has found in the buffer: the request is complete when that section
// is empty. Trailer fields are refused before anything stores them.
std::expected<Reader::Step, Fault> Reader::end_last_chunk() {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t from = pending.starts_with("\r\n") ? 2 : 0;  // the previous chunk's end
    std::size_t line_end = pending.find("\r\n", from);
    if (line_end == std::string_view::npos) return std::unexpected(Fault::malformed);
    if (pending.substr(line_end + 2, 2) != "\r\n") return std::unexpected(Fault::trailer);
    buffer_.consume(line_end + 4);
    done_ = true;
    return Step::done;
}

}  // namespace tovik::server
