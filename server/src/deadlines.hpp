// The deadlines of the connections on one io_context, kept by one timer.
// Setting or moving a connection's deadline is a store to memory, not a
// system call: the timer is re-armed only when a deadline comes before the
// one it waits for, and when it fires it expires what has passed and waits
// for the earliest of the rest. With no deadline set it is not armed, so an
// idle server wakes for nothing. A deadline never passes before the time it
// was given.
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

    explicit Deadlines(boost::asio::io_context& io) : service(io), timer_(io) {}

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
        if (when < deadlines_.armed_) deadlines_.arm(when);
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
    if (next != Clock::time_point::max()) arm(next);
    // Expiring closes a socket, whose handlers run later: none of these goes
    // meanwhile.
    for (Deadline* deadline : passed) deadline->expire_();
}

}  // namespace tovik::server
