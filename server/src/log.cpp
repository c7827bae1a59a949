/*
 * Builds log lines and the pieces that go into them. Log::write joins prefix, time, level and text
 * into one string and passes it to the sink once; descriptor supplies a sink that writes to a file
 * descriptor it does not own. journal_stream tells a caller whether the prefix is wanted. Callers
 * apply printable to outside text themselves, since write adds its text as it stands.
 */
#include "log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace tovik::server {

std::string_view name_of(Level level) {
    switch (level) {
        case Level::error:
            return "error";
        case Level::warning:
            return "warning";
        case Level::notice:
            return "notice";
        case Level::info:
            break;
    }
    return "info";
}

Log Log::descriptor(int fd, bool journal) {
    return Log(
        [fd](std::string_view line) {
            // One call for the whole line; a pipe takes up to PIPE_BUF at once.
            while (!line.empty()) {
                ssize_t n = ::write(fd, line.data(), line.size());
                // An interrupted write is tried again and a short one goes on with the remainder;
                // other failures drop the rest of the line.
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                line.remove_prefix(static_cast<std::size_t>(n));
            }
        },
        journal);
}

void Log::write(Level level, std::string_view text) const noexcept {
    // Calling an empty std::function would throw, so a default Log and one given an empty sink
    // both stop here.
    if (!sink_ || !*sink_) return;
    try {
        std::string line;
        line.reserve(text.size() + 48);
        if (journal_) {
            line += '<';
            line += static_cast<char>('0' + static_cast<int>(level));
            line += '>';
        }
        line += utc_time(std::chrono::system_clock::now());
        line += ' ';
        line += name_of(level);
        line += ": ";
        line += text;
        line += '\n';
        (*sink_)(line);
    } catch (...) {
        // A line that cannot be made is lost; the work that logged it goes on.
    }
}

bool journal_stream(int fd, const char* variable) {
    if (!variable) return false;
    std::string_view text = variable;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, device);
    auto [end2, ec2] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    // Each number must use up its whole side of the colon: "8:123" passes, "8:123x" and "8:" do
    // not.
    if (ec != std::errc{} || end != text.data() + colon || ec2 != std::errc{} ||
        end2 != text.data() + text.size())
        return false;
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return status.st_dev == device && status.st_ino == inode;
}

std::string printable(std::string_view text, std::size_t limit) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    for (unsigned char c : text) {
        // Counts output and is tested before each input byte, so an escape may pass the limit by
        // two: with limit 4, "abc d" gives "abc%20...".
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        if (c > 0x20 && c < 0x7f && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string utc_time(std::chrono::system_clock::time_point when) {
    // Made once a millisecond per thread at most: the access log asks per request.
    thread_local std::int64_t made_at = -1;
    thread_local char text[32] = {};
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    if (ms != made_at) {
        std::time_t seconds = static_cast<std::time_t>(ms / 1000);
        std::tm parts{};
        gmtime_r(&seconds, &parts);
        std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
        // n is where the seconds end, so the fraction starts on the terminator: 1500 ms gives
        // "1970-01-01T00:00:01" and then ".500Z".
        std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
        made_at = ms;
    }
    return text;
}

}  // namespace tovik::server
