/*
 * Filters a context menu in two steps: one pass over the items collects what must go, then the
 * collected items are removed. Separators are judged by the kept items around them, not by their
 * neighbours in the original menu.
 */
#include "platform/gtk/menu.hpp"

#include <vector>

namespace tovik::platform {
namespace {

bool editing(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
            return true;
        // An action not listed above is dropped, so a new kind of item stays out until it is added
        // here.
        default:
            return false;
    }
}

}  // namespace

bool keep_editing_items(WebKitContextMenu* menu) {
    // Removal waits until the loop is done, since it changes the list being walked.
    std::vector<WebKitContextMenuItem*> drop;
    bool after_item = false;                     // a kept item since the last kept separator
    WebKitContextMenuItem* separator = nullptr;  // kept so far, maybe the last
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        if (webkit_context_menu_item_is_separator(item)) {
            // With Back, separator, Cut, separator, Reload, separator, the first separator has no
            // kept item before it and the third none since the second, so both go; the second is
            // left trailing and goes after the loop, leaving Cut.
            if (!after_item) {
                drop.push_back(item);
            } else {
                separator = item;
                after_item = false;
            }
        } else if (editing(webkit_context_menu_item_get_stock_action(item))) {
            after_item = true;
            separator = nullptr;
        } else {
            drop.push_back(item);
        }
    }
    if (separator != nullptr) drop.push_back(separator);
    for (WebKitContextMenuItem* item : drop) webkit_context_menu_remove(menu, item);
    return webkit_context_menu_get_n_items(menu) > 0;
}

}  // namespace tovik::platform
