// The window layer's three dialogs: the runtime is missing, the web view could
// not start, the page stopped. Each is a task dialog (a message box where
// version 6 of the common controls is missing), modal, shown on the UI thread;
// its callback runs inside the boundary.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <string>

namespace tovik::platform {

// The runtime was not found: a link to its download page.
void show_missing_runtime(const std::wstring& title);

// The web view could not be made although the runtime is there: `why` says
// which step and its code.
void show_start_failure(const std::wstring& title, const std::string& why);

// "The page stopped": a page whose process ended (Reload, Close) or hangs
// (Wait, the default and what Esc and the close box do; Reload; Close).
// `shown` holds the dialog's window while it is up, for dismiss_stopped.
enum class Stopped { wait, reload, close };
Stopped ask_stopped(HWND owner, const std::wstring& title, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                    HWND& shown);
// The hung page answers again: the dialog goes as if Wait was chosen.
void dismiss_stopped(HWND shown);

}  // namespace tovik::platform
