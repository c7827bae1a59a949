// The desktop's one exception boundary. Every callback a toolkit calls into
// (GLib's signal handlers, sources and destroy notifies and WebKit's scheme
// handler; WebView2's COM handlers and the window procedure) runs through
// here, and so does the bridge's co_spawn completion, so nothing thrown
// unwinds through C or COM frames, where that is undefined. A throw that gets
// this far is a fault of ours. The policy:
// - `guarded`, the rule: the cause goes to standard error as one line,
//   "TOVIK: <what> failed: <cause>", and the program aborts. A window, a web
//   view or a toolkit left half changed cannot be set right from a frame that
//   knows none of them. COM handlers abort too rather than return E_FAIL:
//   WebView2 drops what its event handlers return, so E_FAIL would be the
//   fault ignored.
// - `answered`, where a page's command call awaits its reply (the call's entry
//   in each window layer, the bridge's completion): the call is rejected
//   `internal`, the cause logged as above, and the program goes on; nothing
//   but that call was under way. An answer that itself throws aborts.
// Both may be used on any thread; neither throws.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

namespace tovik::platform {

// Writes "TOVIK: <what> failed: <cause>[; <then>]" to standard error: the
// first line of what `error` says, at most 300 bytes of it.
void report(std::string_view what, const std::exception_ptr& error,
            std::string_view then = {}) noexcept;

// Reports `error`, then aborts.
[[noreturn]] void fault(std::string_view what, const std::exception_ptr& error) noexcept;

// The JSON text of the `internal` error, which a failed call is rejected with.
std::string internal_error();

// Runs `callback` inside the boundary; `what` names it in the log line: "the
// window procedure". Gives what `callback` gives.
template <typename F>
std::invoke_result_t<F&> guarded(std::string_view what, F&& callback) noexcept {
    try {
        return callback();
    } catch (...) {
        fault(what, std::current_exception());
    }
}

// Runs `callback`, the work of one page call that `settle` answers; a throw
// rejects the call `internal`. `settle` keeps its first answer, so one given
// before the throw stands.
template <typename Settle, typename F>
void answered(std::string_view what, const Settle& settle, F&& callback) noexcept {
    try {
        callback();
        return;
    } catch (...) {
        report(what, std::current_exception(), "answered internal");
    }
    guarded(what, [&] { settle(false, internal_error()); });
}

}  // namespace tovik::platform
