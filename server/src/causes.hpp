// Why the core answered `internal`. The core's Error is a closed code, so the
// text comes from SQLite's own error log (SQLITE_CONFIG_LOG), which names the
// failing statement ("statement aborts at 12: [INSERT ...] disk I/O error") or
// the system call and its errno text. Reports are kept per thread, the last
// one each: the store thread's last report is that of the action that just ran
// there, or of one that ran between its steps. Statements carry placeholders,
// never the values bound to them.
// Each function may be called from any thread.
#pragma once

#include <string>

namespace tovik::server {

// Routes SQLite's error log here; before SQLite is first used. False when too late.
bool capture_causes();

// This thread's last SQLite error report since the last call, taken.
std::string take_cause();

}  // namespace tovik::server
