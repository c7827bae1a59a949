/*
 * Turns the text of a page message into a call, or into the words it is refused with, and builds
 * the JSON that answers it. The text is bounded and parsed once; the resulting object is then read
 * as a theme notice or as a call, so a window layer tests for the notice first. A refusal travels
 * in the envelope in place of the call, and dispatch settles it without reaching the handler. No
 * state is kept between messages.
 */
#include "platform/call.hpp"

#include "tovik/model.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <utility>

namespace tovik::platform {

constexpr std::string_view malformed = "malformed command call";

std::string json_text(std::string_view text) {
    return model::json_text(text);
}

std::optional<boost::json::object> read_message(std::string_view text) {
    if (text.size() > message_budget) return std::nullopt;
    auto parsed = model::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(parsed->get_object());
}

Envelope read_envelope(const boost::json::object& message, std::string label) {
    // Starts out refused, so the early return below needs to set nothing. The id is read before
    // the command is checked: {"id": 7} is refused but still carries "7" for the reply.
    Envelope envelope{std::nullopt, std::unexpected(std::string(malformed))};
    if (const boost::json::value* id = message.if_contains("id"); id != nullptr && id->is_number())
        envelope.id = boost::json::serialize(*id);
    const boost::json::value* command = message.if_contains("command");
    if (command == nullptr || !command->is_string()) return envelope;
    Call call{std::string(command->get_string()), boost::json::object(), std::move(label)};
    // Taken as it is, whatever its JSON kind; checking it is left to the handler.
    if (const boost::json::value* args = message.if_contains("args")) call.args = *args;
    envelope.call = std::move(call);
    return envelope;
}

Envelope read_envelope(std::string_view text, std::string label) {
    if (auto message = read_message(text)) return read_envelope(*message, std::move(label));
    return {std::nullopt, std::unexpected(std::string(malformed))};
}

// Both `id` and `json` are pasted in unescaped, so they must already be JSON text: "7", true and
// "null" give {"id":7,"ok":true,"value":null}.
std::string reply(std::string_view id, bool ok, std::string_view json) {
    std::string out = "{";
    if (!id.empty()) {
        out += R"("id":)";
        out += id;
        out += ',';
    }
    out += ok ? R"("ok":true,"value":)" : R"("ok":false,"error":)";
    out += json;
    out += '}';
    return out;
}

bool is_theme_notice(const boost::json::object& message) {
    return message.contains("theme");
}

std::string_view theme_name(Theme theme) {
    switch (theme) {
        case Theme::light:
            return "light";
        case Theme::dark:
            return "dark";
        case Theme::system:
            break;
    }
    return "system";
}

std::optional<Theme> theme_named(std::string_view name) {
    for (Theme theme : {Theme::light, Theme::dark, Theme::system})
        if (name == theme_name(theme)) return theme;
    return std::nullopt;
}

std::optional<ThemeNotice> read_theme(const boost::json::object& message) {
    auto word = [&](const char* key) -> std::optional<Theme> {
        const boost::json::value* value = message.if_contains(key);
        if (value == nullptr || !value->is_string()) return std::nullopt;
        return theme_named(value->get_string());
    };
    const std::optional<Theme> shown = word("theme");
    if (!shown || *shown == Theme::system) return std::nullopt;
    if (!message.contains("next")) return ThemeNotice{*shown, *shown};
    // A `next` that is present but unknown refuses the whole notice; only a missing one falls back
    // on `theme`.
    const std::optional<Theme> next = word("next");
    if (!next) return std::nullopt;
    return ThemeNotice{*shown, *next};
}

void dispatch(const Handler& handler, std::expected<Call, std::string> call, const Settle& settle) {
    if (!call) {
        settle(false, json_text(call.error()));
        return;
    }
    // Copied first, because the call is moved into the handler and the refusal below still needs
    // its name.
    std::string name = call->command;
    if (!handler(std::move(*call), settle))
        settle(false, json_text("command " + name + " not found"));
}

}  // namespace tovik::platform
