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
    const std::wstring plain = instruction + L".\n\n" + content;
    MessageBoxW(nullptr, plain.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

namespace {

constexpr int reload_button = 101;
constexpr int close_button = 102;

}  // namespace

bool ask_reload(HWND owner, const std::wstring& title, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    const wchar_t* content =
        kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE
            ? L"The page is not responding. Reload it, or close the program; your data is kept "
              L"either way."
            : L"The process that showed the page ended unexpectedly. Reload it, or close the "
              L"program; your data is kept either way.";
    const std::wstring close = L"Close " + title;
    const TASKDIALOG_BUTTON buttons[] = {{reload_button, L"Reload"}, {close_button, close.c_str()}};
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.hwndParent = owner;
    config.pszWindowTitle = title.c_str();
    config.pszMainIcon = TD_WARNING_ICON;
    config.pszMainInstruction = L"The page stopped";
    config.pszContent = content;
    config.pButtons = buttons;
    config.cButtons = 2;
    config.nDefaultButton = reload_button;
    int chosen = 0;
    if (SUCCEEDED(TaskDialogIndirect(&config, &chosen, nullptr, nullptr)))
        return chosen == reload_button;
    const std::wstring plain = std::wstring(L"The page stopped.\n\n") + content +
                               L"\n\nReload the page (OK) or close the program (Cancel)?";
    return MessageBoxW(owner, plain.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONWARNING) == IDOK;
}

}  // namespace tovik::platform
