// A stand-in for WebView2Loader.dll that reports a runtime and never finishes
// creating its environment, so that the window itself can be looked at under
// wine: its size at the display's scale, its least size, its icon, and the
// exit status when it is closed.
#include <windows.h>

#include <objbase.h>

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    static const wchar_t text[] = L"0.0.0.0 fake";
    *version = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
    if (*version == nullptr) return E_OUTOFMEMORY;
    CopyMemory(*version, text, sizeof text);
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, IUnknown* handler) {
    handler->AddRef();  // kept: the environment is never ready
    return S_OK;
}
}
