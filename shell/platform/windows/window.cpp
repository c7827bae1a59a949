// The window layer on Win32 and WebView2. The page is served from memory under
// https://<host>.<scheme>.localhost/ (a name that never leaves the machine),
// answered by a web resource request handler; page calls travel over the web
// view's message channel, each reply carrying the id of its call.
#include "platform/window.hpp"
#include "tovik/model.hpp"

#include "bridge_script.hpp"  // generated from bridge.js
#include "utf16.hpp"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace tovik::platform {
namespace {

// Settles one call: lParam is a std::wstring* holding the reply's JSON.
constexpr UINT settle_message = WM_APP + 1;
constexpr const wchar_t* download_page =
    L"https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr const char* missing_runtime = "the WebView2 runtime was not found";

using utf16::narrow;
using utf16::wide;

// A string the web view allocated, given back to COM's allocator.
std::wstring take(LPWSTR text) {
    std::wstring out = text != nullptr ? text : L"";
    CoTaskMemFree(text);
    return out;
}

std::string hresult(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(hr));
    return text;
}

std::string json_text(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

// A COM reference, released when it goes.
template <typename T>
class Ref {
  public:
    Ref() = default;
    Ref(const Ref& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    Ref& operator=(Ref other) {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { reset(); }
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref share(T* p) {
        if (p != nullptr) p->AddRef();
        return adopt(p);
    }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

// One handler object of the web view's COM interfaces: Invoke calls `f`.
template <typename Method>
struct invoke_arguments;
template <typename C, typename... A>
struct invoke_arguments<HRESULT (STDMETHODCALLTYPE C::*)(A...)> {
    using type = std::tuple<A...>;
};

template <typename Interface, const IID& iid, typename F,
          typename Args = typename invoke_arguments<decltype(&Interface::Invoke)>::type>
class Callback;

template <typename Interface, const IID& iid, typename F, typename... A>
class Callback<Interface, iid, F, std::tuple<A...>> final : public Interface {
  public:
    explicit Callback(F f) : f_(std::move(f)) {}
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    virtual ~Callback() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return f_(args...); }

  private:
    F f_;
    std::atomic<ULONG> refs_{1};
};

template <typename Interface, const IID& iid, typename F>
Ref<Interface> callback(F f) {
    return Ref<Interface>::adopt(new Callback<Interface, iid, F>(std::move(f)));
}
#define TOVIK_CALLBACK(Interface, f) callback<Interface, IID_##Interface>(f)

// The loader, loaded from beside the program only, and its two entry points.
using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
using BrowserVersion = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

std::wstring program_folder() {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size =
            GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (size == 0) return {};
        if (size < name.size()) {
            name.resize(size);
            break;
        }
        name.resize(name.size() * 2);
    }
    return name.substr(0, name.find_last_of(L"\\/") + 1);
}

std::expected<CreateEnvironment, std::string> load_web_view() {
    const std::wstring path = program_folder() + L"WebView2Loader.dll";
    HMODULE loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader == nullptr) return std::unexpected(std::string(missing_runtime));
    auto version = reinterpret_cast<BrowserVersion>(reinterpret_cast<void*>(
        GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    auto create = reinterpret_cast<CreateEnvironment>(reinterpret_cast<void*>(
        GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (version == nullptr || create == nullptr)
        return std::unexpected(std::string(missing_runtime));
    LPWSTR found = nullptr;
    const HRESULT hr = version(nullptr, &found);
    const bool installed = SUCCEEDED(hr) && found != nullptr && *found != L'\0';
    CoTaskMemFree(found);
    if (!installed) return std::unexpected(std::string(missing_runtime));
    return create;
}

// The dialog for a missing runtime, with a link to the download page.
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
        if (note == TDN_HYPERLINK_CLICKED)
            ShellExecuteW(nullptr, L"open", reinterpret_cast<LPCWSTR>(link), nullptr, nullptr,
                          SW_SHOWNORMAL);
        return S_OK;
    };
    if (SUCCEEDED(TaskDialogIndirect(&config, nullptr, nullptr, nullptr))) return;
    // Without version 6 of the common controls there is no task dialog.
    const std::wstring plain =
        std::wstring(L"The WebView2 runtime was not found.\n\nDownload it from ") + download_page +
        L" and start TOVIK again. If it is already installed, it may have been installed only "
        L"for another user account.";
    MessageBoxW(nullptr, plain.c_str(), title.c_str(), MB_OK | MB_ICONERROR);
}

// Scheme and authority of a URL, or the whole text when it has no path.
std::wstring origin_of(const std::wstring& url) {
    const auto scheme = url.find(L"://");
    if (scheme == std::wstring::npos) return {};
    return url.substr(0, url.find_first_of(L"/?#", scheme + 3));
}

// Whether the web view could make its profile folder: the nearest existing
// ancestor is a folder.
bool usable(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::path at = folder;
    while (!std::filesystem::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
    return std::filesystem::is_directory(at, ec);
}

struct Shell {
    const Settings& settings;
    const Hook& hook;
    const Handler& handler;
    std::wstring served{};  // the application origin, answered from memory
    std::wstring origin{};  // the only origin whose page may call commands
    std::wstring start{};   // the first URL loaded
    CreateEnvironment create = nullptr;
    HWND window = nullptr;
    Ref<ICoreWebView2Environment> environment{};
    Ref<ICoreWebView2Controller> controller{};
    Ref<ICoreWebView2> view{};
    std::optional<std::string> failure{};

    // Ends the program with `why`: the window goes, and with it the loop.
    void fail(std::string why) {
        if (!failure) failure = std::move(why);
        if (window != nullptr) DestroyWindow(window);
    }
};

// Physical pixels of the outer window for `width` × `height` logical pixels inside.
SIZE outer(HWND window, int width, int height) {
    const UINT dpi = GetDpiForWindow(window);
    RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96),
           MulDiv(height, static_cast<int>(dpi), 96)};
    AdjustWindowRectExForDpi(&r, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                             static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpi);
    return {r.right - r.left, r.bottom - r.top};
}

void fit(Shell& shell) {
    if (!shell.controller) return;
    RECT bounds;
    GetClientRect(shell.window, &bounds);
    shell.controller->put_Bounds(bounds);
}

Settle settle_for(HWND window, std::string id) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    return [window, id = std::move(id), settled](bool ok, std::string json) {
        if (settled->exchange(true)) return;
        std::string reply =
            R"({"id":)" + id + (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)");
        reply += json;
        reply += '}';
        auto* text = new std::wstring(wide(reply));
        // A window that is gone has nobody left to answer.
        if (!PostMessageW(window, settle_message, 0, reinterpret_cast<LPARAM>(text))) delete text;
    };
}

HRESULT on_message(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    args->get_Source(&source);
    const std::wstring page = take(source);
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
    // The core's reader: a message that repeats a member name is malformed.
    auto message = model::parse(narrow(take(json)));
    auto* object = message ? message->if_object() : nullptr;
    const boost::json::value* id = object ? object->if_contains("id") : nullptr;
    if (id == nullptr || !id->is_number()) return S_OK;  // nobody to answer
    Settle settle = settle_for(shell.window, boost::json::serialize(*id));
    // Only the application's own page may call: a page from elsewhere that the
    // window might show gets nothing.
    if (origin_of(page) != shell.origin) {
        settle(false, json_text("calls are accepted only from the application's page"));
        return S_OK;
    }
    const boost::json::value* command = object->if_contains("command");
    if (command == nullptr || !command->is_string()) {
        settle(false, json_text("malformed command call"));
        return S_OK;
    }
    Call call{std::string(command->get_string()), boost::json::object(),
              shell.settings.window.label};
    if (const boost::json::value* given = object->if_contains("args")) call.args = *given;
    std::string name = call.command;
    if (!shell.handler(std::move(call), settle))
        settle(false, json_text("command " + name + " not found"));
    return S_OK;
}

HRESULT on_request(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put()))) return S_OK;
    LPWSTR uri = nullptr;
    request->get_Uri(&uri);
    const std::wstring url = take(uri);
    if (origin_of(url) != shell.served) return S_OK;  // left to the web view
    std::string path = narrow(url.substr(shell.served.size()));
    if (path.empty()) path = "/";
    Response answer = shell.settings.serve(path);
    Ref<IStream> body = Ref<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    std::wstring headers = L"Content-Type: " + wide(answer.type);
    for (const auto& [name, value] : answer.headers)
        headers += L"\r\n" + wide(name) + L": " + wide(value);
    Ref<ICoreWebView2WebResourceResponse> response;
    const wchar_t* reason = answer.status == 200 ? L"OK" : L"Error";
    if (SUCCEEDED(shell.environment->CreateWebResourceResponse(body.get(), answer.status, reason,
                                                               headers.c_str(), response.put())))
        args->put_Response(response.get());
    return S_OK;
}

void run_hook(Shell& shell) {
    if (auto ready = shell.hook(); !ready) shell.fail(ready.error());
}

HRESULT on_controller(Shell& shell, HRESULT hr, ICoreWebView2Controller* created) {
    if (FAILED(hr) || created == nullptr) {
        shell.fail("the web view could not be created (" + hresult(hr) + ")");
        return S_OK;
    }
    if (shell.window == nullptr) return S_OK;  // closed meanwhile
    shell.controller = Ref<ICoreWebView2Controller>::share(created);
    shell.controller->get_CoreWebView2(shell.view.put());
    ICoreWebView2* view = shell.view.get();

    Ref<ICoreWebView2Settings> settings;
    view->get_Settings(settings.put());
    settings->put_AreHostObjectsAllowed(FALSE);  // the bridge is the message channel alone
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsScriptEnabled(TRUE);

    EventRegistrationToken token;
    view->AddWebResourceRequestedFilter((shell.served + L"/*").c_str(),
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    view->add_WebResourceRequested(
        TOVIK_CALLBACK(ICoreWebView2WebResourceRequestedEventHandler,
                       [&shell](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                           return on_request(shell, args);
                       })
            .get(),
        &token);
    view->add_WebMessageReceived(
        TOVIK_CALLBACK(ICoreWebView2WebMessageReceivedEventHandler,
                       [&shell](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                           return on_message(shell, args);
                       })
            .get(),
        &token);
    // No permission for the page, and no second window.
    view->add_PermissionRequested(
        TOVIK_CALLBACK(ICoreWebView2PermissionRequestedEventHandler,
                       [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                           return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                       })
            .get(),
        &token);
    view->add_NewWindowRequested(
        TOVIK_CALLBACK(ICoreWebView2NewWindowRequestedEventHandler,
                       [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                           return args->put_Handled(TRUE);
                       })
            .get(),
        &token);
    view->add_WindowCloseRequested(TOVIK_CALLBACK(ICoreWebView2WindowCloseRequestedEventHandler,
                                                  [&shell](ICoreWebView2*, IUnknown*) {
                                                      if (shell.window != nullptr)
                                                          DestroyWindow(shell.window);
                                                      return S_OK;
                                                  })
                                       .get(),
                                   &token);
    view->add_NavigationCompleted(
        TOVIK_CALLBACK(ICoreWebView2NavigationCompletedEventHandler,
                       [&shell](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                           if (shell.settings.loaded) shell.settings.loaded();
                           return S_OK;
                       })
            .get(),
        &token);

    fit(shell);
    shell.controller->put_IsVisible(TRUE);
    shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // The bridge must be in place before the first document's scripts, so the
    // page is loaded only once the web view has taken it.
    view->AddScriptToExecuteOnDocumentCreated(
        bridge_script,
        TOVIK_CALLBACK(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                       [&shell](HRESULT added, LPCWSTR) {
                           if (FAILED(added)) {
                               shell.fail("the bridge could not be installed (" + hresult(added) +
                                          ")");
                               return S_OK;
                           }
                           if (!shell.view) return S_OK;
                           shell.view->Navigate(shell.start.c_str());
                           run_hook(shell);
                           return S_OK;
                       })
            .get());
    return S_OK;
}

HRESULT on_environment(Shell& shell, HRESULT hr, ICoreWebView2Environment* created) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        // The window goes only after the dialog: its end would close the dialog too.
        ShowWindow(shell.window, SW_HIDE);
        show_missing_runtime(wide(shell.settings.name));
        shell.fail(missing_runtime);
        return S_OK;
    }
    if (FAILED(hr) || created == nullptr) {
        shell.fail("the web view could not be started (" + hresult(hr) + ")");
        return S_OK;
    }
    if (shell.window == nullptr) return S_OK;
    shell.environment = Ref<ICoreWebView2Environment>::share(created);
    const HRESULT started = shell.environment->CreateCoreWebView2Controller(
        shell.window, TOVIK_CALLBACK(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     [&shell](HRESULT done, ICoreWebView2Controller* controller) {
                                         return on_controller(shell, done, controller);
                                     })
                          .get());
    if (FAILED(started)) shell.fail("the web view could not be created (" + hresult(started) + ")");
    return S_OK;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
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
            fit(*shell);
            return 0;
        case WM_SETFOCUS:
            if (shell->controller)
                shell->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case settle_message: {
            std::unique_ptr<std::wstring> reply(reinterpret_cast<std::wstring*>(lparam));
            if (shell->view) shell->view->PostWebMessageAsJson(reply->c_str());
            return 0;
        }
        case WM_DESTROY:
            if (shell->controller) shell->controller->Close();
            shell->controller.reset();
            shell->view.reset();
            shell->window = nullptr;
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

// The icon of resource 32512 at `metric`'s size, or `fallback` when the system reports none.
HICON icon(HINSTANCE instance, int metric, int fallback) {
    int side = GetSystemMetrics(metric);
    if (side <= 0) side = fallback;
    return static_cast<HICON>(
        LoadImageW(instance, MAKEINTRESOURCEW(32512), IMAGE_ICON, side, side, LR_DEFAULTCOLOR));
}

std::expected<int, std::string> run_shell(Shell& shell) {
    const Settings& settings = shell.settings;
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
    type.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    type.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&type) == 0)
        return std::unexpected("the window class could not be registered (" +
                               hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");

    // Made hidden at the system's place, then sized for its monitor's scale.
    const std::wstring title = wide(settings.window.title);
    shell.window = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                   nullptr, nullptr, instance, &shell);
    if (shell.window == nullptr)
        return std::unexpected("the window could not be created (" +
                               hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");
    const SIZE size = outer(shell.window, settings.window.width, settings.window.height);
    SetWindowPos(shell.window, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(shell.window, SW_SHOWNORMAL);
    UpdateWindow(shell.window);

    if (settings.profile.empty() || usable(settings.profile)) {
        const std::wstring profile = settings.profile.native();
        const HRESULT hr = shell.create(
            nullptr, profile.empty() ? nullptr : profile.c_str(), nullptr,
            TOVIK_CALLBACK(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                           [&shell](HRESULT done, ICoreWebView2Environment* environment) {
                               return on_environment(shell, done, environment);
                           })
                .get());
        if (FAILED(hr)) shell.fail("the web view could not be started (" + hresult(hr) + ")");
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
    if (shell.failure) return std::unexpected(*shell.failure);
    return static_cast<int>(message.wParam);
}

}  // namespace

std::expected<int, std::string> run(const Settings& settings, const Hook& hook,
                                    const Handler& handler) {
    // Before any window: sizes are then physical pixels of each monitor's scale.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        return std::unexpected(std::string("COM could not be initialised"));

    auto create = load_web_view();
    if (!create) {
        show_missing_runtime(wide(settings.name));
        CoUninitialize();
        return std::unexpected(create.error());
    }

    const std::wstring origin =
        L"https://" + wide(settings.host) + L"." + wide(settings.scheme) + L".localhost";
    Shell shell{settings, hook, handler};
    shell.served = origin;
    shell.start = settings.start_url.empty() ? origin + L"/" : wide(settings.start_url);
    shell.origin = settings.start_url.empty() ? origin : origin_of(shell.start);
    shell.create = *create;
    auto status = run_shell(shell);
    shell.environment.reset();
    CoUninitialize();
    return status;
}

}  // namespace tovik::platform
