/*
 * Prunes a context menu collection in place: one forward pass removes what is not an editing
 * command, then a separator left at the end is trimmed. A removal moves the later items down, so
 * the index advances only past an item that stays.
 */
#include "menu.hpp"

#include "com.hpp"

#include <string>
#include <string_view>

namespace tovik::platform {

void edit_menu(ICoreWebView2ContextMenuItemCollection* items) {
    static constexpr std::wstring_view kept[] = {L"undo",      L"redo",      L"cut",
                                                 L"copy",      L"paste",     L"pasteAndMatchStyle",
                                                 L"selectAll", L"spellCheck"};
    UINT32 count = 0;
    if (FAILED(items->get_Count(&count))) return;
    bool separated = true;  // nothing kept yet, or a separator last
    for (UINT32 i = 0; i < count;) {
        com::Ref<ICoreWebView2ContextMenuItem> item;
        LPWSTR name = nullptr;
        COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
        // An item that cannot be read is not one of the kept.
        const bool read = SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item &&
                          SUCCEEDED(item->get_Kind(&kind)) && SUCCEEDED(item->get_Name(&name));
        const std::wstring text = com::take(name);
        bool keep = false;
        if (read && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR)
            keep = !separated;
        else if (read)
            for (auto k : kept) keep = keep || text == k;
        if (!keep) {
            // Going on after a failed removal would count down for an item that is still there,
            // and the pass would end short.
            if (FAILED(items->RemoveValueAtIndex(i))) return;
            --count;
            continue;
        }
        separated = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
        ++i;
    }
    // With cut, -, print the separator is kept in the pass, then print goes: the separator is
    // trimmed here.
    if (count > 0 && separated) items->RemoveValueAtIndex(count - 1);
}

}  // namespace tovik::platform
