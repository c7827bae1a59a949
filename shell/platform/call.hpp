// The page's call protocol, without any toolkit: a message of the page's bridge
// read into a call or its refusal, the reply that settles it, and the bridge's
// theme notice. Both window layers read their channel's messages with it (GTK:
// a POST body, WebView2: a web message). Plain functions of their arguments;
// any thread may use them.
#pragma once

#include "platform/window.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

// The JSON text of `text` as a string value.
std::string json_text(std::string_view text);

// The longest message read: a call is a few hundred bytes, and the server
// reads no longer a request body. A window layer stops reading past it.
inline constexpr std::size_t message_budget = 64 * 1024;

// A message's JSON object, read with the core's reader (a repeated member name
// is malformed, not read as whichever of the two a library keeps); nothing
// when the text is not an object or is longer than the budget.
std::optional<boost::json::object> read_message(std::string_view text);

// One call as the bridge sends it: {"id": number?, "command": string, "args"?}.
struct Envelope {
    // The JSON text of a numeric "id", which the reply carries back; none when
    // the message has no such member (GTK's channel answers each request itself).
    std::optional<std::string> id;
    // The call from window `label`, its args {} when it gives none; or the
    // text it is refused with.
    std::expected<Call, std::string> call;
};

Envelope read_envelope(const boost::json::object& message, std::string label);
// A text that is no JSON object is a malformed call, without an id.
Envelope read_envelope(std::string_view text, std::string label);

// The reply that settles a call: {"id"?, "ok": true, "value": json} or
// {"id"?, "ok": false, "error": json}; `id` is JSON text, left out when empty.
std::string reply(std::string_view id, bool ok, std::string_view json);

// The theme notice, sent by the bridge when the page first shows a theme and on
// every change; it is no call and gets no reply:
//   {"theme": "light" | "dark", "next": "light" | "dark" | "system"}
// `theme` is what the page paints now; `next` what it paints first at the next
// start: its stored choice, or "system" when it has none and follows the
// system's preference (a missing `next` is taken as `theme`). What each window
// layer does with it:
// - WebView2: the window's and the web view's background and the web view's
//   preferred colour scheme follow `theme`; `next` is kept in the profile
//   folder, so the next start paints the right background before the page.
// - GTK: the window's dark preference follows `theme`; `next` is kept in the
//   profile folder, so the next start's page is styled in its scheme once.
enum class Theme { light, dark, system };

struct ThemeNotice {
    Theme shown;  // light or dark, never system
    Theme next;
};

// Whether `message` is a theme notice (it has a "theme" member), to be read
// with read_theme and never handed on as a call.
bool is_theme_notice(const boost::json::object& message);
// The notice in `message`; nothing when it is none or malformed (an unknown
// word, a shown theme of "system").
std::optional<ThemeNotice> read_theme(const boost::json::object& message);
// "light", "dark" or "system", and back; nothing for any other word.
std::string_view theme_name(Theme theme);
std::optional<Theme> theme_named(std::string_view name);

// Hands `call` to `handler`, or settles it refused: with its refusal text, or
// as an unknown command when `handler` declines it.
void dispatch(const Handler& handler, std::expected<Call, std::string> call, const Settle& settle);

}  // namespace tovik::platform
