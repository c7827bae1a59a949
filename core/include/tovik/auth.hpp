// Credentials and the shared helpers: usernames, labels, passwords, random values,
// token digests and the clock. Every function may be called from any thread;
// `password` shares one process-wide gate and thread pool with every caller.
#pragma once

#include "tovik/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::auth {

// 32 bytes from the OS's secure source, SHA-256 hashed: 64 lower-case hex digits.
std::string random();

// SHA-256 of the text's bytes as 64 lower-case hex digits.
std::string digest(std::string_view text);

// Whole seconds since the Unix epoch; a clock before 1970 gives `internal`.
std::expected<std::int64_t, Error> now();

// Trimmed, ASCII-lower-cased, 3 to 40 bytes of [a-z0-9._-]; otherwise `invalid`.
std::expected<std::string, Error> username(std::string_view text);

// Trimmed, 1 to 60 code points, no control characters; a view into `text`.
std::expected<std::string_view, Error> label(std::string_view text);

// Without `stored`: a new Argon2id PHC string for the password. With it: `stored`
// itself when the password matches, else `credentials`. `invalid` for a password
// under 15 code points or over 512 bytes, `internal` for an unreadable hash.
// Runs behind the process-wide password gate on the blocking-task pool; the
// awaiting coroutine resumes on its own executor.
boost::asio::awaitable<std::expected<std::string, Error>> password(
    std::string password, std::optional<std::string> stored);

// Waits up to `bound` until no password computation can still touch an
// executor of its caller (it posts the answer there, then releases the work
// it held on it); true when none can. The owner of a context that awaited
// passwords calls it once the context is stopped and before destroying it.
bool settle(std::chrono::milliseconds bound);

}  // namespace tovik::auth
