#include "bridge.hpp"

#include "tovik/model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <exception>

namespace tovik::shell {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view invalid_args = "invalid args `action` for command `workspace`: ";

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

    Permit permit = co_await desktop->lock.acquire();
    if (!permit) co_return Answer{false, model::write(Error::internal)};
    Outcome outcome = co_await desktop->core.execute(desktop->slot, std::move(*action));
    permit.release();

    if (!outcome) co_return Answer{false, model::write(outcome.error())};
    co_return Answer{true, model::write(*outcome)};
}

}  // namespace

void Bridge::place(std::shared_ptr<Desktop> desktop) {
    desktop_.store(std::move(desktop));
}

bool Bridge::handle(std::string_view command, json::value args, std::string label,
                    std::function<void(Answer)> done) {
    if (command != "workspace") return false;
    asio::co_spawn(runtime_, run(desktop_.load(), std::move(args), std::move(label)),
                   [done = std::move(done)](std::exception_ptr error, Answer answer) {
                       if (error) answer = {false, model::write(Error::internal)};
                       done(std::move(answer));
                   });
    return true;
}

}  // namespace tovik::shell
