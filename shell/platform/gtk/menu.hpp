// The web view's right-click menu in the shipped program: only the editing
// items. Runs on the UI thread, like every WebKit call.
#pragma once

#include <webkit/webkit.h>

namespace tovik::platform {

// Takes every item but cut, copy, paste, delete, select all and the input and
// spelling helpers out of `menu` (so no back, forward, stop, reload, opening
// links elsewhere or inspecting), with no separator left at either end or
// next to another. Whether anything is left to show.
bool keep_editing_items(WebKitContextMenu* menu);

}  // namespace tovik::platform
