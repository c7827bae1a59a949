// POST /api/workspace: checks the request (method, Content-Type, X-Tovik,
// Origin), reads the action, runs it on the store thread in the turn of its
// session cookie's account, and answers with the view and any cookie change. One Api
// serves every connection and may be shared between threads.
#pragma once

#include "http.hpp"
#include "policy.hpp"
#include "runtime.hpp"
#include "settings.hpp"
#include "tovik/core.hpp"
#include "tovik/turns.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tovik::server {

inline constexpr std::string_view api_path = "/api/workspace";

class Api {
  public:
    Api(Runtime& runtime, const Core& core, const ServerSettings& settings, const Policy& policy);
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // `too_large`: the body was over its budget and left unread.
    boost::asio::awaitable<Response> answer(Request& request, bool too_large, const Peer& peer);

  private:
    // What the store thread makes of an outcome, see `run`.
    struct Written {
        std::optional<std::string> text;  // the view's JSON, when written there
        std::string cause;                // why, when the outcome is `internal`
    };
    // The turns of one account (of one token until its account is known),
    // present while it has actions queued or running.
    struct Lane {
        Lane(const Core& core, boost::asio::any_io_executor store, LaneKeys* keys)
            : turns(core, std::move(store), keys) {}
        Turns turns;
        std::size_t users = 0;  // under lanes_mutex_
    };
    // A lane in use: the token's shared one, or for a call without a token one
    // of its own (such calls share no session to keep apart). Leaves the books
    // when it goes.
    class Hold;

    Hold hold(const std::string& token);
    boost::asio::awaitable<Outcome> run(std::string& slot, Action action, std::string_view client,
                                        Written& written);
    void report_internal(std::string_view kind, const Written& written,
                         std::chrono::steady_clock::time_point began) const;
    void report_throttled(const std::string& client);

    Runtime& runtime_;
    const Core& core_;
    const ServerSettings& settings_;
    const Policy& policy_;
    std::atomic<std::size_t> password_actions_{0};
    std::atomic<std::size_t> store_users_{0};  // actions running or waiting for the store

    LaneKeys keys_;
    std::mutex lanes_mutex_;
    std::unordered_map<std::string, Lane> lanes_;

    // The clients whose refusal by the throttle was logged in the last minute.
    OncePerKey throttled_;
};

}  // namespace tovik::server
