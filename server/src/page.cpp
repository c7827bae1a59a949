#include "page.hpp"

#include "tovik/assets.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovik::server {

namespace http = boost::beast::http;

namespace {

// An asset's original bytes, decompressed once, when first asked for by a
// client that does not take br, and kept; nothing when its data is damaged.
std::optional<std::string_view> plain(const assets::Asset& asset) {
    struct Copies {
        std::unique_ptr<std::once_flag[]> once;
        std::vector<std::optional<std::string>> bytes;
    };
    static Copies copies{std::make_unique<std::once_flag[]>(assets::all().size()),
                         std::vector<std::optional<std::string>>(assets::all().size())};
    const auto at = static_cast<std::size_t>(&asset - assets::all().data());
    std::call_once(copies.once[at], [&] { copies.bytes[at] = assets::decompress(asset); });
    if (!copies.bytes[at]) return std::nullopt;
    return *copies.bytes[at];
}

}  // namespace

PageAnswer page(const Request& request, const Log& log) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Response response = plain_response(http::status::method_not_allowed, "Method not allowed");
        response.set(http::field::allow, "GET, HEAD");
        return {std::move(response), {}};
    }
    const assets::Asset& asset = assets::resolve(request.target());
    // Only page routes fall back to index.html: a missing script or style is
    // missing, not a page that would be read as one.
    if (path_of(request.target()).starts_with("/assets/") &&
        asset.path != path_of(request.target()))
        return {plain_response(http::status::not_found, "Not found"), {}};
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
        return {std::move(response),
                std::string_view(reinterpret_cast<const char*>(asset.brotli.data()),
                                 asset.brotli.size())};
    }
    if (auto bytes = plain(asset)) return {std::move(response), *bytes};
    log.error("internal answer for " + std::string(asset.path) +
              ": its embedded copy does not decompress");
    return {plain_response(http::status::internal_server_error, "Damaged asset"), {}};
}

}  // namespace tovik::server
