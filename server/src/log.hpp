// The server's log: lines on standard error, each with its level, under
// systemd also with the "<N>" priority prefix journald reads. Each line reaches
// its sink whole, in one call; the standard sink writes it with one write(2),
// so lines from different threads never interleave and no lock is taken.
// A Log may be shared between threads; its sink must be too.
// Nothing secret goes in: callers log addresses, methods, paths, statuses and
// causes, never a token, cookie, password or request body.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::server {

// syslog's priorities, which journald reads from the prefix.
enum class Level { error = 3, warning = 4, notice = 5, info = 6 };

std::string_view name_of(Level level);

class Log {
  public:
    // Takes one whole line, newline included.
    using Sink = std::function<void(std::string_view line)>;

    // Lines go nowhere.
    Log() = default;
    // `journal`: whether lines carry the "<N>" prefix.
    Log(Sink sink, bool journal)
        : sink_(std::make_shared<Sink>(std::move(sink))), journal_(journal) {}
    // Lines written to `fd` with one write(2) each.
    static Log descriptor(int fd, bool journal);

    // "2026-12-25T11:45:00.123Z info: text", or "<6>..." for the journal.
    void write(Level level, std::string_view text) const noexcept;
    void error(std::string_view text) const noexcept { write(Level::error, text); }
    void warning(std::string_view text) const noexcept { write(Level::warning, text); }
    void notice(std::string_view text) const noexcept { write(Level::notice, text); }
    void info(std::string_view text) const noexcept { write(Level::info, text); }

  private:
    std::shared_ptr<const Sink> sink_;
    bool journal_ = false;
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
