#include "api.hpp"

#include "tovik/waits.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <variant>

namespace tovik::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view cookie_name = "tovik_session";
constexpr std::int64_t cookie_lifetime = Core::session_lifetime;
// A client refused by the throttle is logged once in this long, its window.
constexpr auto throttle_window = std::chrono::seconds(60);
constexpr std::size_t throttled_limit = 4096;
using model::json_text;

http::status status_of(Error error) {
    switch (error) {
        case Error::invalid:
            return http::status::bad_request;
        case Error::credentials:
        case Error::unauthorized:
            return http::status::unauthorized;
        case Error::forbidden:
            return http::status::forbidden;
        case Error::taken:
            return http::status::conflict;
        case Error::busy:
            return http::status::too_many_requests;
        case Error::internal:
            break;
    }
    return http::status::internal_server_error;
}

Response api_response(http::status status, std::string body) {
    Response response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    return response;
}

Response error_response(Error error) {
    return api_response(status_of(error), model::write(error));
}

bool needs_password(const Action& action) {
    return std::holds_alternative<action::Register>(action) ||
           std::holds_alternative<action::Login>(action);
}

// Without a token there is no session to find: the answer is known without the
// store, so it never waits behind others' store work.
std::optional<Outcome> sessionless(const Action& action) {
    if (needs_password(action)) return std::nullopt;
    if (std::holds_alternative<action::Current>(action) ||
        std::holds_alternative<action::Logout>(action))
        return Outcome(std::nullopt);
    return Outcome(std::unexpected(Error::unauthorized));
}

}  // namespace

class Api::Hold {
  public:
    Hold(Api& api, Lane* shared, const std::string* token, std::unique_ptr<Lane> own)
        : api_(api), shared_(shared), token_(token), own_(std::move(own)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
        if (!shared_) return;
        std::lock_guard lock(api_.lanes_mutex_);
        if (--shared_->users == 0) api_.lanes_.erase(api_.lanes_.find(*token_));
    }
    Turns& turns() { return shared_ ? shared_->turns : own_->turns; }

  private:
    Api& api_;
    Lane* shared_;
    const std::string* token_;  // the lane's key: the caller's slot may change meanwhile
    std::unique_ptr<Lane> own_;
};

Api::Api(Runtime& runtime, const Core& core, const ServerSettings& settings, const Policy& policy)
    : runtime_(runtime),
      core_(core),
      settings_(settings),
      policy_(policy),
      throttled_(throttle_window, throttled_limit) {}

Api::Hold Api::hold(const std::string& token) {
    // A lane's home is the store thread; a call that finds the store free
    // runs its own action where it is made (see `run`).
    boost::asio::any_io_executor store = runtime_.store().get_executor();
    if (token.empty())
        return Hold(*this, nullptr, nullptr, std::make_unique<Lane>(core_, store, &keys_));
    std::string key = keys_.lane(token);
    std::lock_guard lock(lanes_mutex_);
    auto it = lanes_.try_emplace(std::move(key), core_, store, &keys_).first;
    ++it->second.users;
    return Hold(*this, &it->second, &it->first, nullptr);
}

asio::awaitable<Response> Api::answer(Request& request, bool too_large, const Peer& peer) {
    if (request.method() != http::verb::post) {
        Response response =
            api_response(http::status::method_not_allowed, model::write(Error::invalid));
        response.set(http::field::allow, "POST");
        co_return response;
    }
    if (!is_json_type(request[http::field::content_type]) || request["X-Tovik"] != "workspace" ||
        !policy_.allowed_origin(request))
        co_return error_response(Error::forbidden);
    if (too_large)
        co_return api_response(http::status::payload_too_large, model::write(Error::invalid));

    // A repeated member name is a reading failure of the Action, given as the
    // core words it; anything else the parser refuses is not JSON at all.
    auto value = model::parse(request.body());
    if (!value) {
        std::string fault = std::move(value.error());
        if (!fault.starts_with("duplicate field `"))
            fault = "The request body is not JSON: " + fault;
        co_return api_response(http::status::bad_request, json_text(fault));
    }
    auto action = model::read(*value);
    if (!action) co_return api_response(http::status::bad_request, json_text(action.error()));

    const std::string token = cookie_value(request, cookie_name);
    std::string slot = token;
    Outcome outcome = std::unexpected(Error::internal);
    Written written;
    std::int64_t retry_after = 1;  // a 429's Retry-After, in seconds
    if (auto known = token.empty() ? sessionless(*action) : std::nullopt) {
        outcome = std::move(*known);
    } else if (needs_password(*action)) {
        // Password work queues behind a gate of two: past a bound, a flood is
        // answered at once instead of growing the queue.
        if (password_actions_.fetch_add(1) < settings_.password_queue) {
            std::string client = policy_.client_key(request, peer);
            outcome = co_await run(slot, std::move(*action), client, written);
            // The throttle is the core's one source of `busy`.
            if (!outcome && outcome.error() == Error::busy) {
                report_throttled(client);
                retry_after = std::max<std::int64_t>(core_.retry_after(client), 1);
            }
        } else {
            outcome = std::unexpected(Error::busy);
        }
        password_actions_.fetch_sub(1);
    } else {
        outcome = co_await run(slot, std::move(*action), {}, written);
    }
    if (!outcome) {
        Response refused = error_response(outcome.error());
        if (refused.result() == http::status::too_many_requests)
            refused.set(http::field::retry_after, std::to_string(retry_after));
        co_return refused;
    }

    Response response = api_response(
        http::status::ok, written.text ? std::move(*written.text) : model::write(*outcome));
    if (slot != token) {
        std::string cookie = std::string(cookie_name) + "=" + slot +
                             "; Path=/api; HttpOnly; SameSite=Strict; Max-Age=" +
                             (slot.empty() ? "0" : std::to_string(cookie_lifetime));
        if (settings_.secure_cookie) cookie += "; Secure";
        response.set(http::field::set_cookie, cookie);
    }
    co_return response;
}

// Runs one action on the store's thread, the one path for every action: calls
// of one account (with the same token until the account is known) take turns
// in arrival order, a call without a token has a turn of its own. An action
// still waiting for the thread after the store's wait fails, as a wait for
// the store's connection would.
asio::awaitable<Outcome> Api::run(std::string& slot, Action action, std::string_view client,
                                  Written& written) {
    const std::string_view kind = model::kind(action);
    const auto began = Clock::now();
    const auto deadline = began + settings_.store_wait;
    Hold lane = hold(slot);
    // Run on the store thread: the outcome's text is written, and its view freed,
    // by the thread that built the view. Freed on a connection's thread instead,
    // its many small blocks go back to the store thread's heap under that heap's
    // lock and leave it fragmented for the next action. Should writing fail, the
    // view stays and the connection's thread writes it.
    auto finish = [&written](Outcome& outcome) {
        if (!outcome) {
            if (outcome.error() == Error::internal)
                written.cause = std::move(outcome.error().cause);
            return;
        }
        try {
            written.text.emplace(model::write(*outcome));
            outcome->reset();
        } catch (const std::exception&) {
        }
    };
    // While the store is free the action runs on this thread; else its lane
    // runs on the store thread, which then runs the waiting actions back to
    // back. Either way the store's own line for its connection decides the
    // order.
    const bool here = settings_.store_here && store_users_.fetch_add(1) == 0;
    struct Leave {
        std::atomic<std::size_t>* users;
        ~Leave() {
            if (users) users->fetch_sub(1);
        }
    } leave{settings_.store_here ? &store_users_ : nullptr};
    asio::any_io_executor where;
    if (here) where = co_await asio::this_coro::executor;
    Outcome outcome = co_await lane.turns().execute(slot, std::move(action), client, deadline,
                                                    finish, std::move(where));
    if (!outcome && outcome.error() == Error::internal) report_internal(kind, written, began);
    co_return outcome;
}

// Most failures come with their cause; where none does (a wait for the
// store's connection that ran out), the time taken tells why.
void Api::report_internal(std::string_view kind, const Written& written,
                          Clock::time_point began) const {
    auto now = Clock::now();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - began);
    std::string line = "internal answer to a " + std::string(kind) + " action after " +
                       std::to_string(took.count()) + " ms: ";
    if (!written.cause.empty())
        line += written.cause;
    else if (now >= began + settings_.store_wait)
        line += "waited past the store's wait of " + std::to_string(settings_.store_wait.count()) +
                " ms for its turn";
    else if (took >= busy_wait)
        line += "no cause reported by the store, which took as long as SQLite's busy wait of " +
                std::to_string(busy_wait.count()) + " ms: another process may hold it locked";
    else
        line += "no cause reported by the store";
    settings_.log.error(line);
}

void Api::report_throttled(const std::string& client) {
    if (!throttled_.due(client, Clock::now())) return;
    settings_.log.repeated(Burst::throttled, Level::warning,
                           "sign-in throttle refusing " + printable(client) +
                               ": its sign-in attempts for the minute are spent");
}

}  // namespace tovik::server
