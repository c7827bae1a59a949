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

// A page whose process ended or hangs: true to reload it, false to close the program.
bool ask_reload(HWND owner, const std::wstring& title, COREWEBVIEW2_PROCESS_FAILED_KIND kind);

}  // namespace tovik::platform
