// The page served from memory: a request of the web view for the application
// origin answered by the program's assets (the path without its query and
// fragment), never left to the network. UI thread only.
#pragma once

#include "shell.hpp"

namespace tovik::platform {

// WebResourceRequested: answers a request of the served origin; others are left to the web view.
HRESULT on_request(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace tovik::platform
