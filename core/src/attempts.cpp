#include "attempts.hpp"

#include <algorithm>

namespace tovik {

std::expected<void, Error> Attempts::admit(Times& times, std::int64_t now) {
    // An attempt at second t counts from t to t + 59.
    std::erase_if(times, [&](std::int64_t t) { return t <= now - window; });
    if (times.size() >= limit) return std::unexpected(Error::busy);
    times.push_back(now);
    return {};
}

std::expected<void, Error> Attempts::admit(std::int64_t now, std::string_view client) {
    std::lock_guard lock(mutex_);
    if (client.empty()) return admit(shared_, now);
    // Once a window, every lapsed client goes: the table holds only clients
    // seen in about the last two minutes.
    if (now - swept_at_ >= window || now < swept_at_) sweep(now);
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        // A full table is swept at most once a second, so a flood of new
        // clients cannot make every call walk the whole table.
        if (clients_.size() >= clients_limit && now != swept_at_) sweep(now);
        if (clients_.size() >= clients_limit) return std::unexpected(Error::busy);
        found = clients_.emplace(std::string(client), Times{}).first;
    }
    return admit(found->second, now);
}

std::size_t Attempts::clients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

void Attempts::sweep(std::int64_t now) {
    swept_at_ = now;
    std::erase_if(clients_, [&](const auto& entry) {
        const Times& times = entry.second;
        return std::all_of(times.begin(), times.end(),
                           [&](std::int64_t t) { return t <= now - window; });
    });
}

}  // namespace tovik
