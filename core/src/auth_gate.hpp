// The process-wide pieces behind auth::password, for its own code and its tests.
#pragma once

#include "tovik/semaphore.hpp"

#include <boost/asio/thread_pool.hpp>

#include <functional>

namespace tovik::auth::detail {

// At most two Argon2 computations at once in the process (about 19 MiB each).
Semaphore& gate();

// The blocking-task pool: Argon2 runs here, never on the caller's threads.
boost::asio::thread_pool& blocking();

// Called on the blocking pool right before (true) and after (false) each
// computation, while it holds its permit. Tests use it to watch the gate.
void observe(std::function<void(bool begins)> hook);

}  // namespace tovik::auth::detail
