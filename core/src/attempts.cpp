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
    forget_lapsed(now);
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        // Full: the least recently seen client makes room for the newcomer.
        if (clients_.size() >= clients_limit) {
            clients_.erase(clients_.find(recent_.front()));
            recent_.pop_front();
        }
        found = clients_.emplace(std::string(client), Client{}).first;
        found->second.place = recent_.insert(recent_.end(), found->first);
    } else {
        recent_.splice(recent_.end(), recent_, found->second.place);
    }
    Client& entry = found->second;
    entry.last = now;
    return admit(entry.times, now);
}

std::int64_t Attempts::retry_after(std::int64_t now, std::string_view client) const {
    std::lock_guard lock(mutex_);
    const Times* times = &shared_;
    if (!client.empty()) {
        auto found = clients_.find(client);
        if (found == clients_.end()) return 0;
        times = &found->second.times;
    }
    Times counted;
    for (std::int64_t t : *times)
        if (t > now - window) counted.push_back(t);
    if (counted.size() < limit) return 0;
    // The attempts that must leave before one more fits, oldest first.
    std::ranges::sort(counted);
    return counted[counted.size() - limit] + window - now;
}

std::size_t Attempts::clients() const {
    std::lock_guard lock(mutex_);
    return clients_.size();
}

void Attempts::forget_lapsed(std::int64_t now) {
    // Least recently seen first, so the lapsed ones are at the front. A clock
    // that went back may leave one out of order, which only delays its turn.
    while (!recent_.empty()) {
        auto oldest = clients_.find(recent_.front());
        if (oldest->second.last > now - window) break;
        recent_.pop_front();
        clients_.erase(oldest);
    }
}

}  // namespace tovik
