// Looks at the program's window from another process, through Win32:
// prints its DPI, inner size and the system's large-icon size, then its inner size after an
// attempt to make it 300x200, and asks it to close.
#include <windows.h>

#include <cstdio>

int main() {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    HWND window = nullptr;
    for (int i = 0; i < 200 && window == nullptr; ++i) {
        window = FindWindowW(L"app.tovik.desktop", L"TOVIK");
        if (window == nullptr) Sleep(50);
    }
    if (window == nullptr) {
        std::puts("no window");
        return 1;
    }
    RECT inner;
    GetClientRect(window, &inner);
    std::printf("dpi %u\n", GetDpiForWindow(window));
    std::printf("inner %ldx%ld\n", inner.right, inner.bottom);
    std::printf("system icon %d\n", GetSystemMetricsForDpi(SM_CXICON, GetDpiForWindow(window)));
    SetWindowPos(window, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    GetClientRect(window, &inner);
    std::printf("shrunk %ldx%ld\n", inner.right, inner.bottom);
    std::fflush(stdout);
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
}
