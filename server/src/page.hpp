// The page: the embedded assets for GET and HEAD, with their caching, encoding
// and, for HTML, the browser's policies. Safe from any thread.
#pragma once

#include "http.hpp"
#include "log.hpp"

namespace tovik::server {

Response page(const Request& request, const Log& log);

}  // namespace tovik::server
