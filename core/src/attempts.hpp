// The attempt throttle's memory: times (Unix seconds) of the sign-in and
// registration attempts admitted in the last minute. One list is shared by every
// caller that names no client (the desktop); each named client (a server's
// client address) has a list of its own. Safe to share between threads.
#pragma once

#include "tovik/model.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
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
    // Named clients remembered at once. A flood from more addresses than this
    // within one window is refused rather than allowed to grow memory.
    static constexpr std::size_t clients_limit = 65536;

    // Admits and records an attempt of `client` at `now`, or gives `busy`.
    std::expected<void, Error> admit(std::int64_t now, std::string_view client = {});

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

    static std::expected<void, Error> admit(Times& times, std::int64_t now);
    // Forgets every client whose attempts have all left the window.
    void sweep(std::int64_t now);

    mutable std::mutex mutex_;
    Times shared_;
    std::unordered_map<std::string, Times, Hash, std::equal_to<>> clients_;
    std::int64_t swept_at_ = 0;
};

}  // namespace tovik
