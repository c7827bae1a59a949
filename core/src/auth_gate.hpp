// The process-wide pieces behind auth::password, for its own code and its tests.
#pragma once

#include "tovik/model.hpp"
#include "tovik/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tovik::auth::detail {

// At most two Argon2 computations at once in the process (about 19 MiB each).
Semaphore& gate();

// The blocking-task pool: Argon2 runs here, never on the caller's threads.
boost::asio::thread_pool& blocking();

// Called on the blocking pool right before (true) and after (false) the
// computation, while it holds its permit.
using Watch = std::function<void(bool begins)>;

// auth::password with a watch over its computation: the seam through which
// tests see the gate at work. auth::password passes none.
boost::asio::awaitable<std::expected<std::string, Error>> password(
    std::string password, std::optional<std::string> stored, Watch watch);

}  // namespace tovik::auth::detail
