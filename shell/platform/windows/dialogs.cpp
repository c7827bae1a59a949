/*
 * Tells the user about failures of the web view through native dialogs, so the text appears even
 * when no page can be drawn. Each path builds its strings first, since the task dialog's config
 * holds only pointers into them, then tries the task dialog and falls back to a message box if
 * that call fails. The two startup notices have no owner window and return nothing. The one for a
 * stopped page blocks for a choice and publishes its window handle through a reference, so other
 * UI code can close it while the call is still on the stack.
 */
#include "dialogs.hpp"

#include "platform/boundary.hpp"
#include "utf16.hpp"

#include <commctrl.h>
#include <shellapi.h>

namespace tovik::platform {
namespace {

constexpr const wchar_t* download_page =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace

using utf16::wide;

void show_missing_runtime(const std::wstring& title) {
    // The anchor markup becomes a clickable link only because TDF_ENABLE_HYPERLINKS is set below.
    const std::wstring content =
        std::wstring(
            L"TOVIK shows its window with the Microsoft Edge WebView2 Runtime, which was "
            L"not found on this computer. Download it from <a href=\"") +
        download_page +
        L"\">Microsoft's WebView2 download page</a>, install it, then start TOVIK again.\n\n"
        L"If it is already installed, it may have been installed only for another user account.";
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ENABLE_HYPERLINKS | TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = L"The WebView2 runtime was not found";
    config.pszContent = content.c_str();
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    // A task dialog doesn't open links itself: it reports the click and passes the href text in
    // `link`. Returning S_OK for other notifications lets the Close button end the dialog.
    config.pfCallback = [](HWND, UINT note, WPARAM, LPARAM link, LONG_PTR) -> HRESULT {
        return guarded("the runtime dialog", [&] {
            if (note == TDN_HYPERLINK_CLICKED)
                ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(link), nullptr, nullptr,
                              SW_SHOWNORMAL);
            return S_OK;
        });
    };
    if (SUCCEEDED(TaskDialogIndirect(&config, nullptr, nullptr, nullptr))) return;
    // Without version 6 of the common controls there is no task dialog.
    const std::wstring plain =
        std::wstring(L"The WebView2 runtime was not found.\n\nDownload it from ") + download_page +
        L" and start TOVIK again. If it is already installed, it may have been installed only "
        L"for another user account.";
    MessageBoxW(nullptr, plain.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

// A program without a console still says why it ends.
void show_start_failure(const std::wstring& title, const std::string& why) {
    const std::wstring instruction = title + L" could not start its window";
    // Hyperlinks stay disabled for this dialog, so any markup in `why` would appear as plain text.
    const std::wstring content =
        L"The web view that shows the page could not be made: " + wide(why) +
        L".\n\nStarting again may help; if it does not, repairing or reinstalling the Microsoft "
        L"Edge WebView2 Runtime may.";
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszMainInstruction = instruction.c_str();
    config.pszContent = content.c_str();
    config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
    if (SUCCEEDED(TaskDialogIndirect(&config, nullptr, nullptr, nullptr))) return;
    // A message box has no separate headline, so the instruction becomes the first paragraph.
    const std::wstring plain = instruction + L".\n\n" + content;
    MessageBoxW(nullptr, plain.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

namespace {

// Ids start at 100 to stay clear of the system's own results such as IDOK (1) and IDCANCEL (2),
// which the task dialog can also return.
constexpr int wait_button = 100;
constexpr int reload_button = 101;
constexpr int close_button = 102;

}  // namespace

Stopped ask_stopped(HWND owner, const std::wstring& title, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                    HWND& shown) {
    // Every other failure kind is handled as an ended process, with no Wait offered.
    const bool hung = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
    const wchar_t* content =
        hung ? L"The page is not responding. Wait for it, reload it, or close the program; your "
               L"data is kept either way."
             : L"The process that showed the page ended unexpectedly. Reload it, or close the "
               L"program; your data is kept either way.";
    const std::wstring close = L"Close " + title;
    const TASKDIALOG_BUTTON buttons[] = {
        {wait_button, L"Wait"}, {reload_button, L"Reload"}, {close_button, close.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = L"The page stopped";
    config.pszContent = content;
    // A page that hangs may come back (the runtime reports a hang again and
    // again, also on a machine that is only busy): waiting is the default,
    // and Esc and the close box wait too. A page whose process ended cannot.
    config.pButtons = hung ? buttons : buttons + 1;
    // The count must match the start chosen above: three from index 0, or two from index 1, which
    // skips Wait.
    config.cButtons = hung ? 3 : 2;
    config.nDefaultButton = hung ? wait_button : reload_button;
    if (hung) config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
    // The callback captures nothing, as a plain function pointer requires, so the address of
    // `shown` travels as callback data. The caller's variable must outlive this call.
    config.lpCallbackData = reinterpret_cast<LONG_PTR>(&shown);
    config.pfCallback = [](HWND dialog, UINT note, WPARAM, LPARAM, LONG_PTR data) -> HRESULT {
        return guarded("the page-stopped dialog", [&] {
            auto* up = reinterpret_cast<HWND*>(data);
            if (note == TDN_CREATED) *up = dialog;
            if (note == TDN_DESTROYED) *up = nullptr;
            return S_OK;
        });
    };
    int chosen = 0;
    const HRESULT asked = TaskDialogIndirect(&config, &chosen, nullptr, nullptr);
    // Clears the handle even if the destroy notification never came, so that dismiss_stopped can't
    // post to a dead window.
    shown = nullptr;
    // Esc on a hung page gives IDCANCEL (2), which matches neither button id and so falls through
    // to wait.
    if (SUCCEEDED(asked))
        return chosen == reload_button  ? Stopped::reload
               : chosen == close_button ? Stopped::close
               : hung                   ? Stopped::wait
                                        : Stopped::close;
    const std::wstring plain =
        std::wstring(L"The page stopped.\n\n") + content +
        (hung ? L"\n\nReload the page (Yes), close the program (No) or wait (Cancel)?"
              : L"\n\nReload the page (OK) or close the program (Cancel)?");
    // The box never sets `shown`, so dismiss_stopped can't close it. No, or a box that fails and
    // returns 0, ends in close.
    const int answer = MessageBoxW(owner, plain.c_str(), title.c_str(),
                                   (hung ? MB_YESNOCANCEL : MB_OKCANCEL) | MB_ICONWARNING);
    if (answer == IDYES || answer == IDOK) return Stopped::reload;
    if (answer == IDCANCEL && hung) return Stopped::wait;
    return Stopped::close;
}

void dismiss_stopped(HWND shown) {
    // Posting returns at once, and the dialog's own message loop then handles the click.
    if (shown != nullptr) PostMessageW(shown, TDM_CLICK_BUTTON, wait_button, 0);
}

}  // namespace tovik::platform
