/*
 * Looks up embedded assets by binary search and prepares what a response needs from them. A
 * request path goes through resolve, which uses find and falls back to the index page. The asset
 * it returns points into the table, while decompress and policy build fresh strings.
 */
#include "tovik/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tovik::assets {

const Asset* find(std::string_view path) {
    auto table = all();
    // The search relies on the table's order and gives the first entry not below `path`, so
    // equality must still be checked.
    auto it =
        std::lower_bound(table.begin(), table.end(), path,
                         [](const Asset& asset, std::string_view p) { return asset.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

const Asset& resolve(std::string_view request_path) {
    // Without ? or # the whole path stays; "/a.js?v=2" becomes "/a.js".
    request_path = request_path.substr(0, request_path.find_first_of("?#"));
    if (request_path != "/") {
        if (const Asset* asset = find(request_path)) return *asset;
    }
    // The embedder refuses a page build without index.html, so this always exists.
    return *find("/index.html");
}

std::optional<std::string> decompress(const Asset& asset) {
    // One spare byte: output beyond the recorded size means the data is damaged.
    std::string out(asset.size + 1, '\0');
    // Goes in as the buffer's room and comes back as the bytes written: with a recorded size of
    // 10, 11 decoded bytes still fit and fail the comparison.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                reinterpret_cast<std::uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size)
        return std::nullopt;
    out.resize(size);
    return out;
}

std::string policy(std::string_view connect_src) {
    std::string text = "default-src 'self'; script-src 'self'";
    for (std::string_view hash : script_hashes()) {
        text += ' ';
        text += hash;
    }
    text += "; connect-src 'self'";
    if (!connect_src.empty()) {
        text += ' ';
        text += connect_src;
    }
    text +=
        "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; object-src 'none'; "
        "base-uri 'none'";
    return text;
}

}  // namespace tovik::assets
