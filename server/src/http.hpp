// Header utilities of tovik-server: reading the few request fields it looks at
// (Cookie, Accept-Encoding, Content-Type) and making the plain responses.
// Pure functions; safe from any thread.
#pragma once

#include "reader.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tovik::server {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view text);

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

// The target without its query or fragment.
std::string_view path_of(std::string_view target);

// Whether Accept-Encoding admits br: listed with a non-zero quality, or covered by
// a non-zero "*" without being refused by name.
bool accepts_brotli(std::string_view header);

// The value of the cookie `name` (quotes taken off), or empty.
std::string cookie_value(const Request& request, std::string_view name);

bool is_json_type(std::string_view content_type);

// "name" of "name:port", "[v6]" of "[v6]:port".
std::string_view host_name(std::string_view host);

// Now as an HTTP date (IMF-fixdate), made once a second per thread.
std::string_view http_date();

// A text/plain response of `text` and a newline.
Response plain_response(boost::beast::http::status status, std::string_view text);

}  // namespace tovik::server
