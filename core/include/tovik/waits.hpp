// The store's waits as the programs have them, written once: Core::Options,
// the pool's settings and the server's start from these. Constants: safe to
// read from any thread.
#pragma once

#include <chrono>

namespace tovik {

// How long a caller waits in line for one of the store's connections.
inline constexpr std::chrono::seconds pool_wait{30};

// How long a statement waits while another connection or process holds a
// lock it needs (SQLite's file, PostgreSQL's rows).
inline constexpr std::chrono::milliseconds busy_wait = std::chrono::seconds(5);

}  // namespace tovik
