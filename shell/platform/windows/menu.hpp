// The shipped program's context menu: the editing commands alone (undo,
// redo, cut, copy, paste, paste as plain text, select all, spelling), with
// separators between the groups that are left. UI thread only.
#pragma once

#include <WebView2.h>

namespace tovik::platform {

void edit_menu(ICoreWebView2ContextMenuItemCollection* items);

}  // namespace tovik::platform
