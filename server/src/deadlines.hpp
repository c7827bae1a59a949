// The deadlines of the connections on one io_context, kept by one timer.
// Setting or moving a connection's deadline is a store to memory, not a
// system call: the timer is re-armed only when a deadline comes before the
// one it waits for, and when it fires it expires what has passed and waits
// for the earliest of the rest. With no deadline set it is not armed, so an
// idle server wakes for nothing. A deadline never passes before the time it
// was given, and at most one `step` after it: the timer wakes only on a
// step's boundary, so deadlines spread over time share a sweep instead of
// each paying one over every connection.
// One Deadlines per io_context (asio::use_service), used only on that
// context's thread; a Deadline belongs to one connection on that thread.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovik::server {

class Deadline;

class Deadlines : public boost::asio::execution_context::service {
  public:
    using Clock = std::chrono::steady_clock;
    static inline boost::asio::execution_context::id id;
    static constexpr Clock::duration step = std::chrono::milliseconds(50);

    // The boundary the timer wakes on for a deadline at `at`: never before it.
    static Clock::time_point wake(Clock::time_point at) {
        if (at == Clock::time_point::max()) return at;
        const auto rest = at.time_since_epoch() % step;
        return rest == Clock::duration::zero() ? at : at - rest + step;
    }

    explicit Deadlines(boost::asio::io_context& io) : service(io), timer_(io) {}

    // How many times the timer has swept the connections.
    std::uint64_t sweeps() const { return sweeps_; }

  private:
    friend class Deadline;

    // The I/O objects go with their own services; nothing of this one's
    // outlives them.
    void shutdown() override {}

    void arm(Clock::time_point at) {
        armed_ = at;
        timer_.expires_at(at);  // a wait armed before is cancelled or ignored
        timer_.async_wait([this, generation = ++generation_](boost::system::error_code ec) {
            if (!ec && generation == generation_) sweep();
        });
    }
    void sweep();

    boost::asio::steady_timer timer_;
    Clock::time_point armed_ = Clock::time_point::max();  // what the timer waits for
    std::uint64_t generation_ = 0;
    std::uint64_t sweeps_ = 0;
    Deadline* first_ = nullptr;  // the connections with a deadline set once
};

// One connection's deadline. When it passes, `expire` runs on the context's
// thread (from the timer's handler, never inside `after` or `clear`).
class Deadline {
  public:
    using Clock = Deadlines::Clock;

    Deadline(Deadlines& deadlines, std::function<void()> expire)
        : deadlines_(deadlines), expire_(std::move(expire)) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { leave(); }

    void after(Clock::duration wait) { at(Clock::now() + wait); }
    void at(Clock::time_point when) {
        if (!linked_) link();
        at_ = when;
        const auto wake = Deadlines::wake(when);
        if (wake < deadlines_.armed_) deadlines_.arm(wake);
    }
    // No deadline: the timer may still fire for the one it had, and finds
    // nothing to do.
    void clear() { at_ = Clock::time_point::max(); }
    // Off the context's books. Called on its thread (or once it has
    // stopped) before the connection goes to another thread to be destroyed.
    void leave() {
        if (!linked_) return;
        (previous_ ? previous_->next_ : deadlines_.first_) = next_;
        if (next_) next_->previous_ = previous_;
        linked_ = false;
        previous_ = next_ = nullptr;
    }

  private:
    friend class Deadlines;

    void link() {
        next_ = deadlines_.first_;
        if (next_) next_->previous_ = this;
        deadlines_.first_ = this;
        linked_ = true;
    }

    Deadlines& deadlines_;
    std::function<void()> expire_;
    Clock::time_point at_ = Clock::time_point::max();
    bool linked_ = false;
    Deadline* previous_ = nullptr;
    Deadline* next_ = nullptr;
};

inline void Deadlines::sweep() {
    ++sweeps_;
    armed_ = Clock::time_point::max();
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<Deadline*> passed;
    for (Deadline* deadline = first_; deadline; deadline = deadline->next_) {
        if (deadline->at_ <= now) {
            deadline->at_ = Clock::time_point::max();
            passed.push_back(deadline);
        } else {
            next = std::min(next, deadline->at_);
        }
    }
    if (next != Clock::time_point::max()) arm(wake(next));
    // Expiring closes a socket, whose handlers run later: none of these goes
    // meanwhile.
    for (Deadline* deadline : passed) deadline->expire_();
}

}  // namespace tovik::server
