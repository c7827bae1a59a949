// The page, embedded at build time: every file of the page build, Brotli-compressed,
// and the hashes of its scripts for the content security policy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovik::assets {

struct Asset {
    std::string_view path;                  // "/index.html", "/assets/index-abc.js"
    std::string_view type;                  // content type, e.g. "text/html; charset=utf-8"
    std::span<const unsigned char> brotli;  // compressed bytes
    std::size_t size;                       // original size in bytes
};

// Every embedded file, sorted by path.
std::span<const Asset> all();

// The asset at `path` exactly, or null.
const Asset* find(std::string_view path);

// The asset a request path is answered with: the named asset, or index.html for
// the root and every path that names none. Query and fragment are ignored.
const Asset& resolve(std::string_view request_path);

// The original bytes; nothing when the stored data is damaged.
std::optional<std::string> decompress(const Asset& asset);

// "'sha256-<base64>'" for every script asset, in path order.
std::span<const std::string_view> script_hashes();

// The Content-Security-Policy for HTML responses; `connect_src` lists the sources
// after 'self' that the host's transport needs (empty for same-origin HTTP).
std::string policy(std::string_view connect_src = {});

}  // namespace tovik::assets
