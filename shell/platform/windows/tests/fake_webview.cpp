// A stand-in for WebView2Loader.dll with a web view that plays a page: it
// records what the program sets up, requests pages from the program's origin,
// sends it command calls from its own origin and from another, prints what
// came back on standard output, then asks to close the window.
#include <windows.h>

#include <objbase.h>
#include <shlwapi.h>

#include <WebView2.h>

#include "../utf16.hpp"
#include "webview_stubs.hpp"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using tovik::utf16::narrow;

LPWSTR copy(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    CopyMemory(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr const wchar_t* origin = L"https://app.tovik.localhost";

struct Response : StubICoreWebView2WebResourceResponse {
    int status = 0;
    std::wstring headers;
    std::string body;
};

struct Request : StubICoreWebView2WebResourceRequest {
    std::wstring uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        *out = copy(uri);
        return S_OK;
    }
};

struct RequestArgs : StubICoreWebView2WebResourceRequestedEventArgs {
    Request* request = new Request;
    Response* response = nullptr;
    ~RequestArgs() override {
        request->Release();
        if (response != nullptr) response->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        request->AddRef();
        *out = request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
        given->AddRef();
        response = static_cast<Response*>(given);
        return S_OK;
    }
};

struct MessageArgs : StubICoreWebView2WebMessageReceivedEventArgs {
    std::wstring source, json;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        *out = copy(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        *out = copy(json);
        return S_OK;
    }
};

struct Environment : StubICoreWebView2Environment {
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        auto* response = new Response;
        response->status = status;
        response->headers = headers != nullptr ? headers : L"";
        char buffer[4096];
        ULONG got = 0;
        while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) &&
               got > 0)
            response->body.append(buffer, got);
        *out = response;
        return S_OK;
    }
};

struct Settings : StubICoreWebView2Settings {
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override {
        say(std::string("host objects ") + (allowed ? "allowed" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override {
        say(std::string("web messages ") + (enabled ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override { return S_OK; }
};

struct View : StubICoreWebView2 {
    ICoreWebView2WebResourceRequestedEventHandler* requests = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* messages = nullptr;
    ICoreWebView2WindowCloseRequestedEventHandler* close = nullptr;
    bool scripted = false;
    std::map<long long, std::string> replies;

    template <typename H>
    HRESULT keep(H*& slot, H* handler, EventRegistrationToken* token) {
        handler->AddRef();
        slot = handler;
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        *out = new Settings;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
        say("filter " + narrow(uri));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
        return keep(requests, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        return keep(messages, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
        ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken* t) override {
        return keep(close, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler*,
                                                      EventRegistrationToken* t) override {
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                     EventRegistrationToken* t) override {
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                      EventRegistrationToken* t) override {
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        const std::string text = narrow(script);
        say(std::string("document script ") +
            (text.find("__TOVIK_INVOKE__") != std::string::npos ? "with the bridge" : "without"));
        scripted = true;
        return done->Invoke(S_OK, L"1");
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        const std::string reply = narrow(json);
        const auto at = reply.find("\"id\":");
        replies[at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + 5)] = reply;
        return S_OK;
    }
};

View* view = nullptr;

struct Controller : StubICoreWebView2Controller {
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        view->AddRef();
        *out = view;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
};

HRESULT Environment::CreateCoreWebView2Controller(
    HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
    view = new View;
    auto* controller = new Controller;
    const HRESULT hr = handler->Invoke(S_OK, controller);
    controller->Release();
    return hr;
}

// What one request of the page gets: "status type csp=yes|no bytes".
std::string fetch(const std::wstring& path, std::string* body = nullptr) {
    auto* args = new RequestArgs;
    args->request->uri = std::wstring(origin) + path;
    view->requests->Invoke(view, args);
    std::string line = "resource " + narrow(path) + " ";
    if (args->response == nullptr) {
        line += "unanswered";
    } else {
        const std::wstring& h = args->response->headers;
        const auto type = h.find(L"Content-Type: ");
        const auto end = h.find(L"\r\n", type);
        line += std::to_string(args->response->status) + " " +
                (type == std::wstring::npos ? std::string("?")
                                            : narrow(h.substr(type + 14, end - type - 14)));
        const auto csp = h.find(L"Content-Security-Policy: ");
        line += csp == std::wstring::npos ? " csp=no" : " csp=" + narrow(h.substr(csp + 25));
        line += " bytes=" + std::to_string(args->response->body.size());
        if (body != nullptr) *body = args->response->body;
    }
    args->Release();
    return line;
}

void send(const std::wstring& source, const std::wstring& json) {
    auto* args = new MessageArgs;
    args->source = source;
    args->json = json;
    view->messages->Invoke(view, args);
    args->Release();
}

int ticks = 0;

void CALLBACK step(HWND, UINT, UINT_PTR timer, DWORD) {
    ++ticks;
    if (ticks == 1) {
        std::string index;
        say(fetch(L"/", &index));
        say(fetch(L"/no/such/page?x=1"));
        const auto script = index.find("src=\"/assets/");
        if (script != std::string::npos) {
            const auto end = index.find('"', script + 5);
            const std::string path = index.substr(script + 5, end - script - 5);
            say(fetch(std::wstring(path.begin(), path.end())));
        }
        const std::wstring page = std::wstring(origin) + L"/";
        send(page, LR"({"id":1,"command":"workspace","args":{"action":{"kind":"current"}}})");
        send(page, LR"({"id":2,"command":"workspace","args":{}})");
        send(page, LR"({"id":3,"command":"workspaces","args":{}})");
        send(L"https://elsewhere.example/",
             LR"({"id":4,"command":"workspace","args":{"action":{"kind":"current"}}})");
        send(page, LR"({"command":"workspace"})");  // no id: nobody to answer
        return;
    }
    if (view->replies.size() < 4 && ticks < 400) return;
    KillTimer(nullptr, timer);
    for (const auto& [id, reply] : view->replies) say("reply " + reply);
    if (view->close != nullptr) view->close->Invoke(view, nullptr);
}

HRESULT STDMETHODCALLTYPE View::Navigate(LPCWSTR uri) {
    say(std::string("navigate ") + narrow(uri) +
        (scripted ? " after the script" : " before the script"));
    // The page plays once the program's loop runs again (after the start-up hook).
    SetTimer(nullptr, 0, 10, step);
    return S_OK;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    *version = copy(L"0.0.0.0 fake");
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR profile, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    say("profile " + narrow(profile != nullptr ? profile : L"(none)"));
    auto* environment = new Environment;
    const HRESULT hr = handler->Invoke(S_OK, environment);
    environment->Release();
    return hr;
}
}
