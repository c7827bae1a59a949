// The shipped program's right-click menu, on WebKit's own menu objects.
#include "platform/gtk/menu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tovik::platform::keep_editing_items;

// Builds real WebKit context menus from lists of stock actions, runs keep_editing_items on them
// and compares what is left with the expected list. The helper turns a list into a menu and the
// filtered menu back into a list, so a case is two plain vectors. This constant stands for a
// separator in both directions, which lets the comparison check where separators stay as well as
// which items do.
constexpr WebKitContextMenuAction separator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// The optional out parameter receives what keep_editing_items returned, so one call gives a test
// both the remaining items and that result.
std::vector<WebKitContextMenuAction> filtered(const std::vector<WebKitContextMenuAction>& items,
                                              bool* shown = nullptr) {
    WebKitContextMenu* menu = webkit_context_menu_new();
    for (WebKitContextMenuAction action : items)
        webkit_context_menu_append(
            menu, action == separator ? webkit_context_menu_item_new_separator()
                                      : webkit_context_menu_item_new_from_stock_action(action));
    const bool any = keep_editing_items(menu);
    if (shown != nullptr) *shown = any;
    std::vector<WebKitContextMenuAction> left;
    // The list belongs to the menu, so it is walked in place, not freed, and read before the menu
    // is unreferenced below.
    for (GList* at = webkit_context_menu_get_items(menu); at != nullptr; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        left.push_back(webkit_context_menu_item_is_separator(item)
                           ? separator
                           : webkit_context_menu_item_get_stock_action(item));
    }
    g_object_unref(menu);
    return left;
}

TEST(ContextMenu, KeepsOnlyTheEditingItemsWithTidySeparators) {
    struct Case {
        std::string what;
        std::vector<WebKitContextMenuAction> menu, kept;
    };
    // The cases cover separators at each position. In the text field, dropping the inspector item
    // leaves a separator at the end, which must go too. On the link, the two separators before
    // Copy would lead the menu and go, while the two around Reload become one between Copy and
    // Select All.
    const Case cases[] = {
        {"the page's own menu",
         {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
          WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {}},
        {"a text field",
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator, WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI,
          separator, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE, WEBKIT_CONTEXT_MENU_ACTION_DELETE, separator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, separator,
          WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI}},
        {"selected text on a link",
         {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, separator, separator,
          WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, separator,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
         {WEBKIT_CONTEXT_MENU_ACTION_COPY, separator, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
        {"a misspelt word",
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, separator,
          WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
          separator, WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
          WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT},
         {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, separator,
          WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING,
          separator, WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT}},
    };
    for (const Case& c : cases) {
        bool shown = false;
        // Vector equality also checks order, so a filter that kept the right items but moved them
        // would fail.
        EXPECT_EQ(filtered(c.menu, &shown), c.kept) << c.what;
        // The returned flag must be false exactly when nothing is kept, as with the page's own
        // menu, whose expected list is empty.
        EXPECT_EQ(shown, !c.kept.empty()) << c.what;
    }
}

}  // namespace
