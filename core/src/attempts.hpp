// The attempt throttle's memory: times (Unix seconds) of the sign-in and
// registration attempts admitted in the last minute. One list is shared by every
// caller that names no client (the desktop); each named client (a server's
// client address) has a list of its own. The table of clients is bounded and
// never refuses a client for being new: the clients whose attempts have all left
// the window go first, then the one whose last attempt is oldest.
// Safe to share between threads.
#pragma once

#include "tovik/model.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik {

class Attempts {
  public:
    static constexpr std::int64_t window = 60;
    static constexpr std::size_t limit = 24;
    // Named clients remembered at once.
    static constexpr std::size_t clients_limit = 65536;

    // Admits and records an attempt of `client` at `now`, or gives `busy`.
    std::expected<void, Error> admit(std::int64_t now, std::string_view client = {});

    // Seconds from `now` until an attempt of `client` would be admitted: 0 when
    // it would be now, else until its oldest counted attempt leaves the window.
    std::int64_t retry_after(std::int64_t now, std::string_view client = {}) const;

    // Named clients with an attempt still in the window (or not yet pruned).
    std::size_t clients() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Times = std::vector<std::int64_t>;
    struct Client {
        Times times;
        std::int64_t last = 0;                        // its latest attempt, admitted or not
        std::list<std::string_view>::iterator place;  // in recent_
    };

    static std::expected<void, Error> admit(Times& times, std::int64_t now);
    // Forgets the clients whose attempts have all left the window.
    void forget_lapsed(std::int64_t now);

    mutable std::mutex mutex_;
    Times shared_;
    std::unordered_map<std::string, Client, Hash, std::equal_to<>> clients_;
    // The clients' names (keys of clients_), least recently seen first.
    std::list<std::string_view> recent_;
};

}  // namespace tovik
