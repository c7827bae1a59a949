// Turns: one caller's actions, run one at a time in the order they were handed
// in. The desktop keeps one for its single slot; the server one per account
// (LaneKeys), so that an account's sessions, however many, take one turn
// between two of another account's. Turns and LaneKeys may be shared between
// threads.
#pragma once

#include "tovik/core.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tovik {

// Which lane a session token's actions queue in: its account's once an answer
// to the token has named the account, until then the token's own. What a
// token names is learned from the views its answers carry, and forgotten when
// the token ends; at most `most` tokens are remembered.
class LaneKeys {
  public:
    explicit LaneKeys(std::size_t most = 10'000) : most_(most) {}
    LaneKeys(const LaneKeys&) = delete;
    LaneKeys& operator=(const LaneKeys&) = delete;

    // The lane's key: the tokens of one account share it, and no token's own
    // key is ever an account's, whatever a cookie holds.
    std::string lane(std::string_view token) const;

    // What the answer `outcome` to an action of `before` tells: the slot the
    // action left, `after`, names the account of the view (a new token after
    // a sign-in); a token that was replaced or ended names none.
    void learn(std::string_view before, std::string_view after, const Outcome& outcome);

  private:
    // Looked up by a view, without a copy of the token.
    struct Hash : std::hash<std::string_view> {
        using is_transparent = void;
    };
    const std::size_t most_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>>
        accounts_;  // token -> username
};

class Turns {
  public:
    // The actions run on `executor`; without one, on the executor of the call
    // that finds no action queued. `keys`, when given, learns from every
    // answer which account a token belongs to; it outlives the Turns.
    explicit Turns(Core core, boost::asio::any_io_executor executor = {}, LaneKeys* keys = nullptr)
        : core_(std::move(core)), executor_(std::move(executor)), keys_(keys) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    using Deadline = std::optional<std::chrono::steady_clock::time_point>;

    // Called with the outcome where the action ran, before the caller resumes:
    // what is built from the outcome there (a response's text, say) lets its
    // memory be freed by the thread that allocated it.
    // A callable of a pointer or two is held without allocating.
    using Finish = std::function<void(Outcome& outcome)>;

    // Runs `Core::execute(slot, action, client, deadline)` once every action handed in
    // before has finished, then `finish` on the same thread, and completes on
    // the caller's executor. An action whose turn comes after `deadline` is not
    // run and gives `internal`, as a wait for the store that ran out; so does
    // one whose execute or finish throws, and the actions after it still run.
    // The caller keeps `slot`, `client` and what `finish` refers to alive and
    // untouched until then. A call that finds no action queued runs its
    // action on `where` when given; the actions queued behind it meanwhile
    // run on the Turns' own executor, when it has one. The `finish` of a view
    // of many workspaces runs after a turn of others waiting on that executor
    // (on the same thread where the executor has one thread, as SQLite's
    // store has; on another of its threads, maybe, where it has several).
    boost::asio::awaitable<Outcome> execute(std::string& slot, Action action,
                                            std::string_view client = {}, Deadline deadline = {},
                                            Finish finish = {},
                                            boost::asio::any_io_executor where = {});

    // Actions handed in and not yet finished.
    std::size_t waiting() const;

  private:
    struct Job;
    boost::asio::awaitable<void> drain(bool away);

    const Core core_;
    boost::asio::any_io_executor executor_;
    LaneKeys* const keys_;
    std::mutex mutex_;
    std::deque<Job*> queue_;  // handed in, not yet started
    bool running_ = false;    // a drain owns the queue
    std::atomic<std::size_t> waiting_{0};
};

}  // namespace tovik
