// A stand-in for dwmapi.dll (loaded with WINEDLLOVERRIDES=dwmapi=n from
// beside the program) that prints every caption dark-mode setting on standard
// output: "caption dark 0" or "caption dark 1". The other entry points wine's
// own libraries may ask for do nothing.
#include <windows.h>

#include <cstdio>

extern "C" {

__declspec(dllexport) HRESULT WINAPI
    DwmSetWindowAttribute(HWND, DWORD attribute, LPCVOID value, DWORD size) {
    if (attribute == 20 && value != nullptr && size == sizeof(BOOL)) {
        std::printf("caption dark %d\n", *static_cast<const BOOL*>(value) ? 1 : 0);
        std::fflush(stdout);
    }
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI DwmGetWindowAttribute(HWND, DWORD, PVOID, DWORD) {
    return E_NOTIMPL;
}

__declspec(dllexport) HRESULT WINAPI DwmIsCompositionEnabled(BOOL* enabled) {
    if (enabled != nullptr) *enabled = FALSE;
    return S_OK;
}

__declspec(dllexport) HRESULT WINAPI DwmExtendFrameIntoClientArea(HWND, const void*) {
    return E_NOTIMPL;
}

__declspec(dllexport) BOOL WINAPI DwmDefWindowProc(HWND, UINT, WPARAM, LPARAM, LRESULT*) {
    return FALSE;
}

__declspec(dllexport) HRESULT WINAPI DwmFlush() {
    return S_OK;
}
}
