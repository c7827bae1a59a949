#include "bridge.hpp"

#include "platform/boundary.hpp"
#include "tovik/model.hpp"
#include "tovik/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <cstdio>
#include <exception>

namespace tovik::shell {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view invalid_args = "invalid args `action` for command `workspace`: ";

// How one call ends: resolved (`ok`) or rejected, with the JSON text of the value.
struct Answer {
    bool ok = false;
    std::string json;
};

Answer reject(std::string_view text) {
    return {false, json::serialize(json::string(text))};
}

asio::awaitable<Answer> run(std::shared_ptr<Desktop> desktop, json::value args, std::string label) {
    if (!desktop) co_return reject("the workspace is not open yet");
    const json::object* object = args.if_object();
    const json::value* member = object ? object->if_contains("action") : nullptr;
    if (member == nullptr)
        co_return reject(std::string(invalid_args) +
                         "command workspace missing required key action");
    auto action = model::read(*member);
    if (!action) co_return reject(std::string(invalid_args) + action.error());
    if (label != "main") co_return Answer{false, model::write(Error::forbidden)};

    const std::string_view kind = model::kind(*action);
    Outcome outcome = co_await desktop->turns.execute(desktop->slot, std::move(*action));

    if (!outcome) {
        // The page is told the code alone; the cause is for standard error.
        if (outcome.error() == Error::internal && !outcome.error().cause.empty()) {
            const std::string cause = one_line(outcome.error().cause);
            std::fprintf(stderr, "TOVIK: a %.*s action answered internal: %s\n",
                         static_cast<int>(kind.size()), kind.data(), cause.c_str());
            std::fflush(stderr);
        }
        co_return Answer{false, model::write(outcome.error())};
    }
    co_return Answer{true, model::write(*outcome)};
}

}  // namespace

void Bridge::place(std::shared_ptr<Desktop> desktop) {
    desktop_.store(std::move(desktop));
}

bool Bridge::handle(std::string_view command, json::value args, std::string label, Settle settle) {
    if (command != "workspace") return false;
    // The one place where a failure of the call's task ends: at the boundary,
    // as `internal`. An answer that cannot be given ends the program there.
    asio::co_spawn(runtime_, run(desktop_.load(), std::move(args), std::move(label)),
                   [settle = std::move(settle)](std::exception_ptr error, Answer answer) noexcept {
                       // After a throw `answer` is only a default-made value, so the error is
                       // looked at first.
                       if (error) {
                           platform::answered("a workspace call", settle,
                                              [&] { std::rethrow_exception(error); });
                           return;
                       }
                       platform::guarded("answering a workspace call",
                                         [&] { settle(answer.ok, std::move(answer.json)); });
                   });
    return true;
}

}  // namespace tovik::shell
