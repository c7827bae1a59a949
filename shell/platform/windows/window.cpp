// The window layer on Win32 and WebView2: the window and its procedure, and
// the program's run. The page is served from memory under
// https://<host>.<scheme>.localhost/ (a name that never leaves the machine);
// page calls travel over the web view's message channel (channel.hpp), each
// reply carrying the id of its call. The web view is made and recovered in
// view.cpp; the dialogs, the theme and single instance have rooms of their
// own. Every COM handler, the window procedure and the dialogs' callbacks run
// through the boundary (boundary.hpp).
#include "platform/window.hpp"
#include "platform/boundary.hpp"
#include "platform/folder.hpp"

#include "channel.hpp"
#include "dialogs.hpp"
#include "instance.hpp"
#include "shell.hpp"
#include "theme.hpp"
#include "utf16.hpp"

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovik::platform {
namespace {

using utf16::wide;

// Physical pixels of the outer window for `width` × `height` logical pixels inside.
SIZE outer(HWND window, int width, int height) {
    const UINT dpi = GetDpiForWindow(window);
    RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
           MulDiv(height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return {r.right - r.left, r.bottom - r.top};
}

// The window at `size`, kept inside its monitor's work area (the screen less
// the taskbar): smaller where the size does not fit, moved where the
// system's place would put part of it outside.
void place(HWND window, SIZE size) {
    RECT placed{};
    GetWindowRect(window, &placed);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
        SetWindowPos(window, nullptr, 0, 0, size.cx, size.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        return;
    }
    const RECT& work = monitor.rcWork;
    const LONG width = std::min(size.cx, work.right - work.left);
    const LONG height = std::min(size.cy, work.bottom - work.top);
    const LONG x = std::clamp(placed.left, work.left, work.right - width);
    const LONG y = std::clamp(placed.top, work.top, work.bottom - height);
    SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* shell = reinterpret_cast<Shell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (shell == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
        case WM_GETMINMAXINFO: {
            const SIZE least =
                outer(window, shell->settings.window.min_width, shell->settings.window.min_height);
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize = {least.cx, least.cy};
            return 0;
        }
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            // A minimised window's page need not render; it shows again on restore.
            if (shell->controller && (wparam == SIZE_MINIMIZED) != shell->minimised) {
                shell->minimised = wparam == SIZE_MINIMIZED;
                shell->controller->put_IsVisible(shell->minimised ? FALSE : TRUE);
            }
            if (wparam != SIZE_MINIMIZED) fit(*shell);
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // Pop-ups and accessibility follow the window.
            if (shell->controller) shell->controller->NotifyParentWindowPositionChanged();
            return DefWindowProcW(window, message, wparam, lparam);
        case WM_ERASEBKGND: {
            RECT r;
            if (shell->background == nullptr || !GetClientRect(window, &r)) break;
            FillRect(reinterpret_cast<HDC>(wparam), &r, shell->background);
            return 1;
        }
        case WM_SETTINGCHANGE:
            if (lparam != 0 && std::wstring_view(reinterpret_cast<const wchar_t*>(lparam)) ==
                                   L"ImmersiveColorSet") {
                caption_theme(window);
                if (!stored_dark(shell->theme_file)) paint_theme(*shell, system_dark());
            }
            return DefWindowProcW(window, message, wparam, lparam);
        // The window never keeps the keyboard: the web view is its only
        // control. Whatever hands the focus to the window (another window
        // that took it, a dialog that closed) gives it back to the view.
        case WM_ACTIVATE:
            if (LOWORD(wparam) == WA_INACTIVE || HIWORD(wparam) != 0 || !shell->controller) break;
            focus_view(*shell);
            return 0;
        case WM_SETFOCUS:
            focus_view(*shell);
            return 0;
        case settle_message: {
            const std::unique_ptr<Reply> reply(reinterpret_cast<Reply*>(lparam));
            settled(*shell, *reply);
            return 0;
        }
        case start_failed_message:
            // The window goes only after the dialog: its end would close the dialog too.
            ShowWindow(window, SW_HIDE);
            // A start meanwhile is the user trying again: it may go ahead.
            if (shell->instance != nullptr) shell->instance->release();
            if (wparam != 0)
                show_missing_runtime(wide(shell->settings.name));
            else
                show_start_failure(wide(shell->settings.name), shell->failure.value_or(""));
            DestroyWindow(window);
            return 0;
        case process_failed_message:
            process_failed(*shell, static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(wparam),
                           static_cast<std::uint64_t>(lparam));
            return 0;
        case raise_message:
            if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
            SetForegroundWindow(window);
            return 0;
        case WM_DESTROY:
            // Closing: a start from now on is a program of its own.
            if (shell->instance != nullptr) shell->instance->release();
            if (auto closing = std::exchange(shell->controller, {})) closing->Close();
            shell->view.reset();
            shell->window = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return guarded("the window procedure",
                   [&] { return handle_message(window, message, wparam, lparam); });
}

// The icon of resource 32512 at `metric`'s size, or `fallback` when the system reports none.
HICON icon(HINSTANCE instance, int metric, int fallback) {
    int side = GetSystemMetrics(metric);
    if (side <= 0) side = fallback;
    return static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

std::expected<int, std::string> run_shell(Shell& shell) {
    const AppSettings& settings = shell.settings;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring class_name = wide(settings.identifier);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.style = CS_HREDRAW | CS_VREDRAW;
    type.lpfnWndProc = window_procedure;
    type.hInstance = instance;
    type.hIcon = icon(instance, SM_CXICON, 32);
    type.hIconSm = icon(instance, SM_CXSMICON, 16);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.hbrBackground = nullptr;  // WM_ERASEBKGND paints the page's background
    type.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&type) == 0)
        return std::unexpected("the window class could not be registered (" +
                               com::hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");

    // The page's background before the page: the theme it showed last, else the system's.
    const std::optional<bool> kept = stored_dark(shell.theme_file);
    paint_theme(shell, kept.value_or(system_dark()));
    shell.scheme = !kept   ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO
                   : *kept ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                           : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT;

    // Made hidden at the system's place, then sized for its monitor's scale.
    const std::wstring title = wide(settings.window.title);
    shell.window = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                   nullptr, nullptr, instance, &shell);
    if (shell.window == nullptr)
        return std::unexpected("the window could not be created (" +
                               com::hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");
    caption_theme(shell.window);
    place(shell.window, outer(shell.window, settings.window.width, settings.window.height));
    ShowWindow(shell.window, SW_SHOWNORMAL);
    UpdateWindow(shell.window);

    if (settings.profile.empty() || usable(settings.profile)) {
        start_environment(shell);
    } else {
        // The data folder cannot exist, so neither can the web view's profile
        // inside it: the hook says why.
        run_hook(shell);
        if (!shell.failure) shell.fail("the web view's profile folder cannot be made");
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (shell.background != nullptr) DeleteObject(shell.background);
    if (shell.failure) return std::unexpected(*shell.failure);
    return static_cast<int>(message.wParam);
}

// Whether this start is the one to run: it holds the lock. Otherwise the
// running copy's window came to the front, or no window came within 10 s. A
// copy holding the lock with no window gives it up soon: then this one runs.
bool claim(Instance& instance, const std::wstring& class_name) {
    for (int tries = 0; tries < 100; ++tries) {
        if (!instance.denied() && instance.take(tries == 0 ? 0 : 100)) return true;
        if (raise_running(class_name)) return false;
        if (instance.denied()) Sleep(100);  // another copy runs: only its window may come
    }
    return false;
}

}  // namespace

// WebView2 reads nothing we set from the environment.
void prepare() {}

std::expected<int, std::string> run(const AppSettings& settings, const Hook& hook,
                                    const Handler& handler) {
    // Per session (Local\) and per user (the SID): a second start raises the
    // window of this user's running program, never another account's.
    const std::wstring class_name = wide(settings.identifier);
    Instance instance(L"Local\\" + class_name + L"." + user_sid());
    if (!claim(instance, class_name)) return 0;

    // Before any window: sizes are then physical pixels of each monitor's scale.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return std::unexpected(std::string("COM could not be initialised"));

    auto create = load_web_view();
    if (!create) {
        instance.release();  // this copy will never have a window
        show_missing_runtime(wide(settings.name));
        CoUninitialize();
        return std::unexpected(create.error());
    }

    const std::wstring origin =
        L"https://" + wide(settings.host) + L"." + wide(settings.scheme) + L".localhost";
    Shell shell{settings, hook, handler};
    shell.instance = &instance;
    shell.served = origin;
    shell.start = settings.start_url.empty() ? origin + L"/" : wide(settings.start_url);
    shell.origin = settings.start_url.empty() ? origin : origin_of(shell.start);
    // The development builds: from the development server, or driven by tests.
    shell.development = !settings.start_url.empty() || settings.automation;
    if (!settings.profile.empty()) shell.theme_file = settings.profile / L"window-theme";
    shell.create = *create;
    auto status = run_shell(shell);
    shell.environment.reset();
    CoUninitialize();
    return status;
}

}  // namespace tovik::platform
