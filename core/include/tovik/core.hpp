// The engine: opens a store and carries out every Action.
#pragma once

#include "tovik/model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

namespace store {
class Pool;
}

// Times (Unix seconds) of the sign-in and registration attempts admitted in the
// last minute, shared by every caller of one Core.
class Attempts {
public:
    static constexpr std::int64_t window = 60;
    static constexpr std::size_t limit = 24;

    // Admits and records an attempt at `now`, or gives `busy`.
    std::expected<void, Error> admit(std::int64_t now);

private:
    std::mutex mutex_;
    std::vector<std::int64_t> times_;
};

class Core {
public:
    // Opens (creating and migrating on first use) the SQLite file at `path`, whose
    // folder must exist. `invalid` when the path is not UTF-8, else `internal`.
    static boost::asio::awaitable<std::expected<Core, Error>> local(
        const std::filesystem::path& path);

    // Opens the store named by a connection address such as "sqlite:a%2Edb?mode=rwc".
    static boost::asio::awaitable<std::expected<Core, Error>> open(std::string_view address);

    // Carries out one action for the caller whose session token is in `slot`.
    // `slot` changes only after a successful commit (or logout / a lapsed current).
    // The caller keeps `slot` alive and unshared until the call completes.
    boost::asio::awaitable<Outcome> execute(std::string& slot, Action action) const;

    // Asks the attempt throttle to admit one sign-in or registration attempt now.
    std::expected<void, Error> throttle() const;

    std::shared_ptr<store::Pool> pool;
    std::shared_ptr<Attempts> attempts;
};

}  // namespace tovik
