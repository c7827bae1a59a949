/*
 * Turns messages into whole lines for a sink, with two separate ways of holding back repeats. A
 * message goes from `write` through `line_of` to the sink in `Shared`; `repeated` first decides
 * under the mutex whether to count it, and what it lets through takes the same path. Copies of a
 * Log point at one `Shared`, so they add to the same counts. OncePerKey stands apart: it answers
 * whether a line is due and writes nothing itself.
 */
#include "log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovik::server {

namespace {

// What `write` puts around a message.
std::string line_of(bool journal, Level level, std::string_view text) {
    std::string line;
    // Room for the longest prefix: 24 bytes of time, a space, "warning", ": " and the newline make
    // 35.
    line.reserve(text.size() + 48);
    if (journal) {
        line += '<';
        line += static_cast<char>('0' + static_cast<int>(level));
        line += '>';
    } else {
        line += utc_time(std::chrono::system_clock::now());
        line += ' ';
        line += name_of(level);
        line += ": ";
    }
    line += text;
    line += '\n';
    return line;
}

}  // namespace

// One per Log and its copies: the sink and the Bursts' counts.
struct Log::Shared {
    struct Count {
        // Marks a kind already seen. Without it, a clock reading under 10 s would place the first
        // line inside an interval that began at zero, and it would be counted instead of written.
        bool started = false;
        Clock::time_point since{};
        Level level = Level::warning;
        std::uint64_t more = 0;
    };

    Sink sink;
    bool journal = false;
    std::function<Clock::time_point()> now;
    std::mutex mutex;
    std::array<Count, 3> counts{};

    static std::string summary(Burst burst, const Count& count) {
        return std::string(name_of(burst)) + ": " + std::to_string(count.more) +
               " more such lines in the " + std::to_string(summary_interval.count()) +
               " s after the one shown";
    }

    // Runs when no copy is left, so it needs no lock. An exception leaving a destructor would end
    // the program: a line that fails is dropped and the next kind is still tried.
    ~Shared() {
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i].more == 0) continue;
            try {
                sink(line_of(journal, counts[i].level, summary(static_cast<Burst>(i), counts[i])));
            } catch (...) {
            }
        }
    }
};

std::string_view name_of(Burst burst) {
    switch (burst) {
        case Burst::evictions:
            return "connection cap";
        case Burst::refused:
            return "refused connection";
        case Burst::throttled:
            break;
    }
    return "sign-in throttle";
}

Log::Log(Sink sink, bool journal, std::function<Clock::time_point()> now)
    : shared_(std::make_shared<Shared>()) {
    shared_->sink = std::move(sink);
    shared_->journal = journal;
    shared_->now = std::move(now);
}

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
                // A partial write goes on with the rest, an interrupted one is tried again, and
                // another failure drops what is left of the line.
                ssize_t n = ::write(fd, line.data(), line.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                line.remove_prefix(static_cast<std::size_t>(n));
            }
        },
        journal);
}

void Log::write(Level level, std::string_view text) const noexcept {
    if (!shared_ || !shared_->sink) return;
    try {
        shared_->sink(line_of(shared_->journal, level, text));
    } catch (...) {
        // A line that cannot be made is lost; the work that logged it goes on.
    }
}

// With lines at 0, 3, 7 and 12 s, the first is written, the next two are counted, and the last
// writes the summary of 2, then itself, and starts a new interval at 12 s.
void Log::repeated(Burst burst, Level level, std::string_view text) const noexcept {
    if (!shared_ || !shared_->sink) return;
    std::string summary;
    Level summary_level = level;
    try {
        std::lock_guard lock(shared_->mutex);
        auto& count = shared_->counts[static_cast<std::size_t>(burst)];
        auto now = shared_->now();
        if (count.started && now - count.since < summary_interval) {
            ++count.more;
            count.level = level;
            return;
        }
        if (count.more > 0) {
            summary = Shared::summary(burst, count);
            summary_level = count.level;
        }
        count = {true, now, level, 0};
    } catch (...) {
        return;
    }
    // Written after the lock is released, so a slow sink does not hold up other threads' counting.
    // The summary goes first, as it tells of earlier lines.
    if (!summary.empty()) write(summary_level, summary);
    write(level, text);
}

// A limit of 0 becomes 1: with 0, `due` would find an empty map full and take the front of an
// empty list.
OncePerKey::OncePerKey(Clock::duration window, std::size_t limit)
    : window_(window), limit_(std::max<std::size_t>(limit, 1)) {}

bool OncePerKey::due(std::string_view key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // Kept in the order written, so the lapsed ones are at the front. A clock
    // that went back may leave one out of order, which only delays its turn.
    while (!order_.empty()) {
        auto oldest = keys_.find(order_.front());
        if (now - oldest->second.written < window_) break;
        order_.pop_front();
        keys_.erase(oldest);
    }
    if (auto found = keys_.find(key); found != keys_.end()) {
        if (now - found->second.written < window_) return false;
        found->second.written = now;
        // Moves the node without allocating, so `place` stays valid and the list stays in the
        // order written.
        order_.splice(order_.end(), order_, found->second.place);
        return true;
    }
    if (keys_.size() >= limit_) {
        keys_.erase(keys_.find(order_.front()));
        order_.pop_front();
    }
    auto added = keys_.emplace(std::string(key), Entry{now, {}}).first;
    // The list must view the string stored in the map, which stays put when the map rehashes, and
    // not the caller's `key`, which may be gone after the call.
    added->second.place = order_.insert(order_.end(), added->first);
    return true;
}

std::size_t OncePerKey::size() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

bool journal_stream(int fd, const char* variable) {
    if (!variable) return false;
    std::string_view text = variable;
    auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long device = 0, inode = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + colon, device);
    auto [end2, ec2] = std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    if (ec != std::errc{} || end != text.data() + colon || ec2 != std::errc{} ||
        end2 != text.data() + text.size())
        return false;
    // The variable is inherited even by a process whose stream was redirected, so its numbers
    // count only if `fd` itself has that device and inode.
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return status.st_dev == device && status.st_ino == inode;
}

std::string printable(std::string_view text, std::size_t limit) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(std::min(text.size(), limit) + 3);
    for (unsigned char c : text) {
        // Tested before each input byte, against the output so far, so an escape such as "%0A" for
        // a newline is never cut in half.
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
        std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
        made_at = ms;
    }
    return text;
}

}  // namespace tovik::server
