// The server's log: lines on standard error, each with its time and level;
// under systemd the "<N>" priority prefix and the message only, as journald
// keeps its own time and reads the level from the prefix. Each line reaches
// its sink whole, in one call; the standard sink writes it with one write(2),
// so lines from different threads never interleave and no lock is taken.
// A Log may be shared between threads; its sink must be too.
// Nothing secret goes in: callers log addresses, methods, paths, statuses and
// causes, never a token, cookie, password or request body.
//
// Lines that one client can make by the thousand (a `Burst`) are summarised:
// the first of a kind in an interval is written, the rest of that interval are
// counted, and the count is written as one line when the next line of the kind
// comes after the interval, or when the last copy of the Log goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik::server {

// syslog's priorities, which journald reads from the prefix.
enum class Level { error = 3, warning = 4, notice = 5, info = 6 };

std::string_view name_of(Level level);

// The kinds of line a flood repeats, each summarised on its own.
enum class Burst { evictions, refused, throttled };

std::string_view name_of(Burst burst);

class Log {
  public:
    // Takes one whole line, newline included.
    using Sink = std::function<void(std::string_view line)>;
    using Clock = std::chrono::steady_clock;
    // How long a Burst's count runs before it is written.
    static constexpr std::chrono::seconds summary_interval{10};

    // Lines go nowhere.
    Log() = default;
    // `journal`: whether lines are the "<N>" prefix and the message only.
    // `now`: the clock of the Bursts' intervals.
    Log(Sink sink, bool journal, std::function<Clock::time_point()> now = Clock::now);
    // Lines written to `fd` with one write(2) each.
    static Log descriptor(int fd, bool journal);

    // "2026-12-25T11:45:00.123Z info: text", or "<6>text" for the journal.
    void write(Level level, std::string_view text) const noexcept;
    void error(std::string_view text) const noexcept { write(Level::error, text); }
    void warning(std::string_view text) const noexcept { write(Level::warning, text); }
    void notice(std::string_view text) const noexcept { write(Level::notice, text); }
    void info(std::string_view text) const noexcept { write(Level::info, text); }
    // A line of a kind that floods: written, or counted for the summary.
    void repeated(Burst burst, Level level, std::string_view text) const noexcept;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// Which keys (clients) had their line written within the last `window`, for
// a line to go once a window per key however often its cause repeats. At most
// `limit` keys are kept: when full, the one written longest ago is forgotten
// (its next line comes early). Each call costs the same whatever the number of
// keys, so that many clients each refused cannot make every refusal dearer.
// Safe to share between threads.
class OncePerKey {
  public:
    using Clock = std::chrono::steady_clock;

    OncePerKey(Clock::duration window, std::size_t limit);

    // Whether `key`'s line is due at `now` (its first, or `window` after the
    // last); if so it counts as written now.
    bool due(std::string_view key, Clock::time_point now);
    std::size_t size() const;

  private:
    struct Entry {
        Clock::time_point written;
        std::list<std::string_view>::iterator place;  // in order_
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };

    const Clock::duration window_;
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> keys_;
    std::list<std::string_view> order_;  // keys_'s keys, written longest ago first
};

// Whether `fd` is the stream that journald connected, as JOURNAL_STREAM
// ("DEVICE:INODE", its value or null) says.
bool journal_stream(int fd, const char* variable);

// `text` as it may go into a line: bytes outside printable ASCII (and '%')
// as %XX, at most `limit` bytes of it, cut with "...".
std::string printable(std::string_view text, std::size_t limit = 256);

// UTC with milliseconds: "2026-12-25T11:45:00.123Z".
std::string utc_time(std::chrono::system_clock::time_point when);

}  // namespace tovik::server
