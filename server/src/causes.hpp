// Why the core answered `internal`. The core's Error is a closed code, so the
// text comes from SQLite's own error log (SQLITE_CONFIG_LOG), which names the
// failing statement ("statement aborts at 12: [INSERT ...] disk I/O error") or
// the system call and its errno text, or from what a PostgreSQL store tells
// (`note_cause`). Reports are kept per thread, the last
// one each: the store thread's last report is that of the action that just ran
// there, or of one that ran between its steps. Statements carry placeholders,
// never the values bound to them.
// Each function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tovik::server {

// Routes SQLite's error log here; before SQLite is first used. False when too late.
bool capture_causes();

// Keeps `text` as this thread's last report (the core's Options::failure).
void note_cause(std::string_view text);

// This thread's last error report since the last call, taken.
std::string take_cause();

}  // namespace tovik::server
