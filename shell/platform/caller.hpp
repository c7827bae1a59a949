// Which page may call commands, free of either toolkit: the window layer names
// the origin of the page it shows and the origin a call's request came from.
// A plain function of its arguments; any thread may use it.
#pragma once

#include <optional>
#include <string_view>

namespace tovik::platform {

// Whether a page call may run: the window shows a page of `own` (the only
// origin whose page may call) and the request came from that page. `sender` is
// the request's Origin field; a request without one (WebKit names none on a
// same-origin request) came from `root`, the application origin it was sent to.
// An origin that could not be read is empty and never own.
inline bool accepts_call(std::string_view own, std::string_view root, std::string_view shown,
                         std::optional<std::string_view> sender) {
    return !own.empty() && shown == own && sender.value_or(root) == own;
}

}  // namespace tovik::platform
