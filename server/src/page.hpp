// The page: the embedded assets for GET and HEAD, with their caching, encoding
// and, for HTML, the browser's policies. Safe from any thread.
#pragma once

#include "http.hpp"
#include "log.hpp"

#include <string_view>

namespace tovik::server {

// An answer of the page. An embedded file's bytes are not copied into the
// response: `body` refers to them where they are kept for the life of the
// process (the embedded table, or the one decompressed copy made of each), so
// a connection whose client reads slowly, or not at all, holds none of them.
struct PageAnswer {
    Response response;      // the whole answer when `body` is empty
    std::string_view body;  // else the body, which `response` leaves empty
};

PageAnswer page(const Request& request, const Log& log);

}  // namespace tovik::server
