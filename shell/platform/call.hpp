// The page's call protocol, without any toolkit: a message of the page's bridge
// read into a call or its refusal, and the reply that settles it. Both window
// layers read their channel's messages with it (GTK: a POST body, WebView2: a
// web message). Plain functions of their arguments; any thread may use them.
#pragma once

#include "platform/window.hpp"

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

// The JSON text of `text` as a string value.
std::string json_text(std::string_view text);

// A message's JSON object, read with the core's reader (a repeated member name
// is malformed, not read as whichever of the two a library keeps); nothing
// when the text is not an object.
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

// Hands `call` to `handler`, or settles it refused: with its refusal text, or
// as an unknown command when `handler` declines it.
void dispatch(const Handler& handler, std::expected<Call, std::string> call, const Settle& settle);

}  // namespace tovik::platform
