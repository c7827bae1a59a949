// Looks at the program's window from another process, through Win32:
//   window_probe            prints its DPI, inner size, frame and its monitor's
//                           work area, the system's large-icon size, then its inner
//                           size after an attempt to make it 300x200, and asks it to close
//   window_probe minimise   minimises it
//   window_probe state      prints whether it is minimised and in front
//   window_probe lock       prints whether the per-user lock (with the user's SID) is held
//   window_probe colours    tells it that the app mode changed (WM_SETTINGCHANGE
//                           "ImmersiveColorSet"), as Windows does
//   window_probe close      asks it to close
//   window_probe cover      shows a window of its own in front, until `uncover`
//                           (or 60 s); prints "covered" once it is in front
//   window_probe uncover    closes that window
#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring out;
    LPWSTR text = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        out = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return out;
}

void print_rect(const char* name, const RECT& r) {
    std::printf("%s %ld %ld %ld %ld\n", name, r.left, r.top, r.right, r.bottom);
}

}  // namespace

int main(int argc, char** argv) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cover") {
        WNDCLASSW type{};
        type.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_DESTROY) PostQuitMessage(0);
            return DefWindowProcW(w, m, wp, lp);
        };
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"TovikCover";
        RegisterClassW(&type);
        HWND cover = CreateWindowExW(0, L"TovikCover", L"cover", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                     0, 0, 400, 300, nullptr, nullptr, type.hInstance, nullptr);
        SetForegroundWindow(cover);
        std::printf("%s\n", GetForegroundWindow() == cover ? "covered" : "not in front");
        std::fflush(stdout);
        SetTimer(cover, 1, 60000, [](HWND w, UINT, UINT_PTR, DWORD) { DestroyWindow(w); });
        MSG message;
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        return 0;
    }
    if (mode == "uncover") {
        if (HWND cover = FindWindowW(L"TovikCover", nullptr)) PostMessageW(cover, WM_CLOSE, 0, 0);
        return 0;
    }
    if (mode == "lock") {
        const std::wstring name = L"Local\\app.tovik.desktop." + user_sid();
        HANDLE lock = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
        std::printf("lock %s\n", lock != nullptr ? "held" : "free");
        if (lock != nullptr) CloseHandle(lock);
        return 0;
    }
    HWND window = nullptr;
    for (int i = 0; i < 200 && window == nullptr; ++i) {
        window = FindWindowW(L"app.tovik.desktop", L"TOVIK");
        if (window == nullptr) Sleep(50);
    }
    if (window == nullptr) {
        std::puts("no window");
        return 1;
    }
    if (mode == "minimise") {
        ShowWindow(window, SW_MINIMIZE);
        std::printf("iconic %d\n", IsIconic(window) ? 1 : 0);
        return 0;
    }
    if (mode == "colours") {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0,
                            reinterpret_cast<LPARAM>(L"ImmersiveColorSet"), SMTO_ABORTIFHUNG, 10000,
                            &result);
        std::puts("told");
        return 0;
    }
    if (mode == "close") {
        PostMessageW(window, WM_CLOSE, 0, 0);
        return 0;
    }
    if (mode == "state") {
        std::printf("iconic %d\n", IsIconic(window) ? 1 : 0);
        std::printf("front %d\n", GetForegroundWindow() == window ? 1 : 0);
        return 0;
    }
    RECT inner;
    GetClientRect(window, &inner);
    RECT frame;
    GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    std::printf("dpi %u\n", GetDpiForWindow(window));
    std::printf("inner %ldx%ld\n", inner.right, inner.bottom);
    print_rect("frame", frame);
    print_rect("work", monitor.rcWork);
    std::printf("system icon %d\n", GetSystemMetricsForDpi(SM_CXICON, GetDpiForWindow(window)));
    SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetClientRect(window, &inner);
    std::printf("shrunk %ldx%ld\n", inner.right, inner.bottom);
    std::fflush(stdout);
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
}
