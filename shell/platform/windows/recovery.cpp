// A process of the web view failed: the page-stopped dialog and what the user
// chose. UI thread only.
#include "channel.hpp"
#include "dialogs.hpp"
#include "shell.hpp"
#include "utf16.hpp"

#include <utility>

namespace tovik::platform {

using utf16::wide;

// The user chooses: for a hung page to wait (its calls go on and may still be
// answered), to reload it in a new web view (same store, same session; the
// calls in flight are refused) or to end the program.
void process_failed(Shell& shell, COREWEBVIEW2_PROCESS_FAILED_KIND kind, std::uint64_t made) {
    const bool current = !shell.failure && shell.view && made == shell.views;
    if (!current) return;  // old news: that view is gone
    if (shell.asking) {
        // One dialog at a time; a process that ends meanwhile is asked about after it.
        if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
            shell.ended = kind;
        return;
    }
    shell.asking = true;
    const std::uint64_t probe = ++shell.probes;
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE) {
        // A script that runs means the page answers again: the dialog goes.
        shell.view->ExecuteScript(
            L"0",
            TOVIK_CALLBACK(ICoreWebView2ExecuteScriptCompletedHandler, [&shell, probe](HRESULT ran,
                                                                                       LPCWSTR) {
                if (SUCCEEDED(ran) && probe == shell.probes) dismiss_stopped(shell.stopped);
                return S_OK;
            }).get());
    }
    const Stopped chosen =
        ask_stopped(shell.window, wide(shell.settings.name), kind, shell.stopped);
    shell.asking = false;
    ++shell.probes;  // a late answer to this dialog's probe is for no dialog
    if (shell.window == nullptr) return;
    const auto ended = std::exchange(shell.ended, std::nullopt);
    if (chosen == Stopped::wait) {
        if (ended)
            PostMessageW(shell.window, process_failed_message, static_cast<WPARAM>(*ended),
                         static_cast<LPARAM>(shell.views));
        return;
    }
    if (chosen == Stopped::close) {
        DestroyWindow(shell.window);
        return;
    }
    retire_document(shell, "the page stopped before the call was answered");
    // Out of the shell before it closes: the focus its window gives up comes
    // back to the window, which must not hand it to a closed view.
    if (auto closing = std::exchange(shell.controller, {})) closing->Close();
    shell.view.reset();
    // The browser process takes its environment with it.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
        ended == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        shell.environment.reset();
        start_environment(shell);
    } else {
        start_controller(shell);
    }
}

}  // namespace tovik::platform
