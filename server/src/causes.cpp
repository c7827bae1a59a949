#include "causes.hpp"

#include <sqlite3.h>

namespace tovik::server {

namespace {

thread_local std::string last;

// Called by SQLite on the thread that met the error; it must not call SQLite.
void report(void*, int code, const char* message) noexcept {
    int primary = code & 0xff;
    if (primary == SQLITE_NOTICE || primary == SQLITE_WARNING) return;
    try {
        last.assign("SQLite ");
        last += std::to_string(code);
        last += ": ";
        last.append(message ? message : "", 0, 400);
    } catch (...) {
    }
}

}  // namespace

bool capture_causes() {
    return sqlite3_config(SQLITE_CONFIG_LOG, &report, nullptr) == SQLITE_OK;
}

void note_cause(std::string_view text) {
    try {
        last.assign(text.substr(0, 400));
    } catch (...) {
    }
}

std::string take_cause() {
    std::string taken;
    taken.swap(last);
    return taken;
}

}  // namespace tovik::server
