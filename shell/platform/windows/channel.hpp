// The page's channel on WebView2: web messages from the application's origin
// read as calls (call.hpp) or the theme notice, each call's reply posted back
// to the UI thread and delivered only to the document that made it, while the
// view still shows the application's origin. UI thread only, except the
// Settle a call is given, which any thread may call once.
#pragma once

#include "shell.hpp"

#include <cstdint>
#include <string>

namespace tovik::platform {

// Settles call `call` of document `document` by posting its reply to `window`.
Settle settle_for(HWND window, std::uint64_t document, std::uint64_t call, std::string id);

// A settle_message arrived: delivers its reply if its document is still shown.
void settled(Shell& shell, const Reply& reply);

// The document is gone or going: its calls waiting get `why` as their refusal
// (nothing when null), and later replies are dropped.
void retire_document(Shell& shell, const char* why);

// WebMessageReceived.
HRESULT on_message(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args);

}  // namespace tovik::platform
