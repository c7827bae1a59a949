/*
 * Reads header text by narrowing views of it: what trim, path_of and host_name return points into
 * the caller's string and lasts no longer than that. List fields go through split, whose lambdas
 * leave their findings in variables outside it, since split visits every item and cannot be
 * stopped early. http_date keeps its state per thread, so it needs no lock.
 */
#include "http.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace tovik::server {

namespace http = boost::beast::http;

bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    // Blank text must leave here: substr with first at npos would throw.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

bool accepts_brotli(std::string_view header) {
    // The last entry of each kind, kept apart because a named br outranks "*" wherever it stands:
    // "br;q=0, *" gives named false and any true, and the answer is false.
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

std::string cookie_value(const Request& request, std::string_view name) {
    std::string value;
    bool found = false;
    auto [first, last] = request.equal_range(http::field::cookie);
    for (auto field = first; field != last; ++field) {
        split(field->value(), ';', [&](std::string_view pair) {
            // Returning ends one item only, so this check keeps the first match, even one with an
            // empty value, from being overwritten by a later cookie of the same name.
            if (found) return;
            auto eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != name) return;
            std::string_view v = trim(pair.substr(eq + 1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = v;
            found = true;
        });
        if (found) break;
    }
    return value;
}

bool is_json_type(std::string_view content_type) {
    return iequals(trim(content_type.substr(0, content_type.find(';'))), "application/json");
}

std::string_view host_name(std::string_view host) {
    // The npos results matter: "example" has no colon and is kept whole, while in an unclosed
    // "[::1" the sum npos + 1 wraps to 0 and gives an empty name.
    return host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
}

// The view is into this thread's buffer, which a later call may rewrite, so copy the text to keep
// it.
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

Response plain_response(http::status status, std::string_view text) {
    Response response{status, 11};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(text) + "\n";
    return response;
}

}  // namespace tovik::server
