// The window layer on Win32 and WebView2. The page is served from memory under
// https://<host>.<scheme>.localhost/ (a name that never leaves the machine),
// answered by a web resource request handler; page calls travel over the web
// view's message channel, each reply carrying the id of its call. Every COM
// handler, the window procedure and the dialog's callback run through the
// boundary (boundary.hpp).
#include "platform/window.hpp"
#include "platform/boundary.hpp"
#include "platform/call.hpp"
#include "platform/folder.hpp"

#include "bridge_script.hpp"  // generated from bridge.js
#include "utf16.hpp"

#include <windows.h>

#include <commctrl.h>
#include <dwmapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <WebView2.h>

#include <atomic>
#include <cstdint>
#include <cwctype>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace tovik::platform {
namespace {

// Settles one call: lParam is a Reply*.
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

// One handler object of the web view's COM interfaces: Invoke calls `f` inside
// the boundary, named by the interface.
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
    Callback(const char* what, F f) : what_(what), f_(std::move(f)) {}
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
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override {
        return guarded(what_, [&] { return f_(args...); });
    }

  private:
    const char* what_;
    F f_;
    std::atomic<ULONG> refs_{1};
};

template <typename Interface, const IID& iid, typename F>
Ref<Interface> callback(const char* what, F f) {
    return Ref<Interface>::adopt(new Callback<Interface, iid, F>(what, std::move(f)));
}
#define TOVIK_CALLBACK(Interface, ...) callback<Interface, IID_##Interface>(#Interface, __VA_ARGS__)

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

// The dialog for a web view that could not be made although the runtime is
// there: what failed and its code, so that a program without a console still
// says why it ends.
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

constexpr int reload_button = 101;
constexpr int close_button = 102;

// The dialog for a page whose process ended or hangs: true to reload it.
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

// Scheme and authority of a URL; empty when it has none.
std::wstring origin_of(const std::wstring& url) {
    const auto scheme = url.find(L"://");
    if (scheme == std::wstring::npos) return {};
    return url.substr(0, url.find_first_of(L"/?#", scheme + 3));
}

bool on_the_web(const std::wstring& url) {
    const std::wstring lower = [&] {
        std::wstring s = url.substr(0, 8);
        for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
        return s;
    }();
    return lower.starts_with(L"https://") || lower.starts_with(L"http://");
}

// The user's app mode (Settings → Personalisation → Colours), which the
// page's own "system" theme follows too.
bool system_dark() {
    DWORD light = 1;
    DWORD size = sizeof light;
    const LSTATUS read = RegGetValueW(
        HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
        L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return read == ERROR_SUCCESS && light == 0;
}

// The page's background in each theme (--bg in the page's style sheet).
constexpr COLORREF light_background = RGB(0xf7, 0xf7, 0xf5);
constexpr COLORREF dark_background = RGB(0x14, 0x14, 0x14);

// The page reports the theme it starts with next; the next start paints it
// before the page does ("system": the app mode). One word in a file of the web
// view's profile folder.
std::optional<bool> stored_dark(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    char text[8] = {};
    DWORD got = 0;
    const BOOL read = ReadFile(h, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    if (!read) return std::nullopt;
    const std::string_view word(text, got);
    if (word == "dark") return true;
    if (word == "light") return false;
    return std::nullopt;
}

void store_theme(const std::filesystem::path& file, Theme theme) {
    if (file.empty()) return;
    std::error_code ec;
    if (!std::filesystem::is_directory(file.parent_path(), ec)) return;
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    const std::string_view word = theme_name(theme);
    DWORD wrote = 0;
    WriteFile(h, word.data(), static_cast<DWORD>(word.size()), &wrote, nullptr);
    CloseHandle(h);
}

// The window's caption in the system's mode (Windows 10 20H1 and later know
// attribute 20; earlier ones ignore it).
void caption_theme(HWND window) {
    constexpr DWORD use_immersive_dark_mode = 20;
    const BOOL dark = system_dark() ? TRUE : FALSE;
    DwmSetWindowAttribute(window, use_immersive_dark_mode, &dark, sizeof dark);
}

// A page call whose reply has not reached the page yet.
struct Waiting {
    std::string id;  // the call's id, as the page sent it
};

// A reply on its way to the UI thread: lParam of settle_message.
struct Reply {
    std::uint64_t document;  // the document that made the call
    std::uint64_t call;
    std::wstring json;
};

struct Shell {
    const Settings& settings;
    const Hook& hook;
    const Handler& handler;
    std::wstring served{};     // the application origin, answered from memory
    std::wstring origin{};     // the only origin whose page may call commands
    std::wstring start{};      // the first URL loaded
    bool development = false;  // a development build: every tool of the web view stays
    CreateEnvironment create = nullptr;
    HWND window = nullptr;
    Ref<ICoreWebView2Environment> environment{};
    Ref<ICoreWebView2Controller> controller{};
    Ref<ICoreWebView2> view{};
    std::optional<std::string> failure{};
    bool hooked = false;  // the start-up hook ran
    bool asking = false;  // the page-stopped dialog is up
    // Each document the view loads has a number; a reply goes only to the
    // document that made its call.
    std::uint64_t document = 0;
    // Each web view made has a number too: a failure of one already replaced is old news.
    std::uint64_t views = 0;
    std::uint64_t calls = 0;
    std::map<std::uint64_t, Waiting> waiting{};
    std::filesystem::path theme_file{};
    HBRUSH background = nullptr;
    COLORREF colour = light_background;

    // Ends the program with `why`: the window goes, and with it the loop.
    void fail(std::string why) {
        if (!failure) failure = std::move(why);
        if (window != nullptr) DestroyWindow(window);
    }
};

// Posted to the window: a step of making the web view failed (wParam: 1 when
// the runtime was not found); the dialog shows outside the web view's handler.
constexpr UINT start_failed_message = WM_APP + 2;
// Posted to the window: a process of the web view failed (wParam: its kind).
constexpr UINT process_failed_message = WM_APP + 3;
// Posted by a second start of the program: come to the front.
constexpr UINT raise_message = WM_APP + 4;

// Start-up of the web view failed at `step`: the window says so, then the program ends.
void start_failed(Shell& shell, const std::string& step, HRESULT hr) {
    if (shell.failure) return;
    const bool missing = hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    shell.failure = missing ? std::string(missing_runtime) : step + " (" + hresult(hr) + ")";
    if (shell.window == nullptr || !PostMessageW(shell.window, start_failed_message, missing, 0))
        shell.fail(*shell.failure);
}

// A completion's result: its own failure, or E_POINTER when it succeeded
// without giving what it makes.
HRESULT gave(HRESULT hr, const void* made) {
    return FAILED(hr) ? hr : made ? S_OK : E_POINTER;
}

// Whether `hr` succeeded; else start-up fails at `step`.
bool checked(Shell& shell, HRESULT hr, const char* step) {
    if (SUCCEEDED(hr)) return true;
    start_failed(shell, step, hr);
    return false;
}

void paint_theme(Shell& shell, bool dark) {
    shell.colour = dark ? dark_background : light_background;
    HBRUSH brush = CreateSolidBrush(shell.colour);
    if (brush != nullptr) {
        if (shell.background != nullptr) DeleteObject(shell.background);
        shell.background = brush;
    }
    if (shell.window != nullptr) InvalidateRect(shell.window, nullptr, TRUE);
    Ref<ICoreWebView2Controller2> controller;
    if (shell.controller &&
        SUCCEEDED(shell.controller->QueryInterface(IID_ICoreWebView2Controller2,
                                                   reinterpret_cast<void**>(controller.put()))) &&
        controller) {
        const COREWEBVIEW2_COLOR colour{255, GetRValue(shell.colour), GetGValue(shell.colour),
                                        GetBValue(shell.colour)};
        controller->put_DefaultBackgroundColor(colour);
    }
}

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
    if (GetClientRect(shell.window, &bounds)) shell.controller->put_Bounds(bounds);
}

// May run on any thread: the reply travels to the UI thread as a message.
Settle settle_for(HWND window, std::uint64_t document, std::uint64_t call, std::string id) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    return [window, document, call, id = std::move(id), settled](bool ok, std::string json) {
        if (settled->exchange(true)) return;
        auto* text = new Reply{document, call, wide(reply(id, ok, json))};
        // A window that is gone has nobody left to answer.
        if (!PostMessageW(window, settle_message, 0, reinterpret_cast<LPARAM>(text))) delete text;
    };
}

// Gives a reply to the page, on the UI thread, only while the view shows the
// application's own document.
void deliver(Shell& shell, const std::wstring& json) {
    if (!shell.view) return;
    LPWSTR source = nullptr;
    if (FAILED(shell.view->get_Source(&source))) return;
    if (origin_of(take(source)) != shell.origin) return;
    // Fails only when the view's process is gone, and ProcessFailed follows.
    shell.view->PostWebMessageAsJson(json.c_str());
}

std::wstring refusal(const std::string& id, const std::string& why) {
    return wide(reply(id, false, json_text(why)));
}

// The document is gone or going: its calls get no other answer than this.
void retire_document(Shell& shell, const char* why) {
    const auto waiting = std::exchange(shell.waiting, {});
    if (why != nullptr)
        for (const auto& [call, entry] : waiting) deliver(shell, refusal(entry.id, why));
    ++shell.document;
}

HRESULT on_message(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return S_OK;
    const std::wstring page = take(source);
    // Only the application's own page may call; a page from elsewhere gets
    // nothing, not even a refusal.
    if (origin_of(page) != shell.origin) return S_OK;
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
    auto message = read_message(narrow(take(json)));
    if (!message) return S_OK;
    if (is_theme_notice(*message)) {
        // The page shows this theme: the window's background follows it now,
        // and the next start paints what the page will start with.
        if (auto notice = read_theme(*message)) {
            store_theme(shell.theme_file, notice->next);
            paint_theme(shell, notice->shown == Theme::dark);
        }
        return S_OK;
    }
    auto envelope = read_envelope(*message, shell.settings.window.label);
    if (!envelope.id) return S_OK;  // nobody to answer
    const std::uint64_t call = ++shell.calls;
    shell.waiting.emplace(call, Waiting{*envelope.id});
    const Settle settle = settle_for(shell.window, shell.document, call, std::move(*envelope.id));
    answered("a page call", settle,
             [&] { dispatch(shell.handler, std::move(envelope.call), settle); });
    return S_OK;
}

HRESULT on_request(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args) {
    Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri))) return S_OK;
    const std::wstring url = take(uri);
    if (origin_of(url) != shell.served) return S_OK;  // left to the web view
    std::wstring rest = url.substr(shell.served.size());
    // The query and the fragment name no other file.
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    std::string path = narrow(rest);
    if (path.empty()) path = "/";
    Response answer = shell.settings.serve(path);
    Ref<IStream> body = Ref<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    std::wstring headers = L"Content-Type: " + wide(answer.type);
    for (const auto& [name, value] : answer.headers)
        headers += L"\r\n" + wide(name) + L": " + wide(value);
    Ref<ICoreWebView2WebResourceResponse> response;
    const wchar_t* reason = answer.status == 200 ? L"OK" : L"Error";
    if (!body ||
        FAILED(shell.environment->CreateWebResourceResponse(body.get(), answer.status, reason,
                                                            headers.c_str(), response.put())) ||
        !response) {
        // Unanswered, the request would go to the network, where a .localhost
        // name is this machine: whatever listens there must never be the page.
        if (FAILED(shell.environment->CreateWebResourceResponse(nullptr, 500, L"Error", L"",
                                                                response.put())) ||
            !response)
            return E_FAIL;
    }
    args->put_Response(response.get());
    return S_OK;
}

// A web address other than the application's opens in the user's browser.
void open_outside(Shell& shell, const std::wstring& url) {
    if (origin_of(url) == shell.origin || !on_the_web(url)) return;
    ShellExecuteW(shell.window, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// A navigation away from the application origin stays out of the window.
// Gives whether to cancel it.
bool on_navigation(Shell& shell, const std::wstring& url) {
    if (origin_of(url) == shell.origin) {
        retire_document(shell, nullptr);  // replies of the old document stay there
        return false;
    }
    open_outside(shell, url);
    return true;
}

// The release build's menu: the editing commands alone, with separators
// between groups that are left.
void edit_menu(ICoreWebView2ContextMenuItemCollection* items) {
    static constexpr std::wstring_view kept[] = {L"undo",      L"redo",      L"cut",
                                                 L"copy",      L"paste",     L"pasteAndMatchStyle",
                                                 L"selectAll", L"spellCheck"};
    UINT32 count = 0;
    if (FAILED(items->get_Count(&count))) return;
    bool separated = true;  // nothing kept yet, or a separator last
    for (UINT32 i = 0; i < count;) {
        Ref<ICoreWebView2ContextMenuItem> item;
        LPWSTR name = nullptr;
        COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
        // An item that cannot be read is not one of the kept.
        const bool read = SUCCEEDED(items->GetValueAtIndex(i, item.put())) && item &&
                          SUCCEEDED(item->get_Kind(&kind)) && SUCCEEDED(item->get_Name(&name));
        const std::wstring text = take(name);
        bool keep = false;
        if (read && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR)
            keep = !separated;
        else if (read)
            for (auto k : kept) keep = keep || text == k;
        if (!keep) {
            if (FAILED(items->RemoveValueAtIndex(i))) return;
            --count;
            continue;
        }
        separated = kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR;
        ++i;
    }
    if (count > 0 && separated) items->RemoveValueAtIndex(count - 1);
}

void run_hook(Shell& shell) {
    if (shell.hooked) return;
    shell.hooked = true;
    if (auto ready = shell.hook(); !ready) shell.fail(ready.error());
}

void start_controller(Shell& shell);
void start_environment(Shell& shell);

HRESULT on_controller(Shell& shell, HRESULT hr, ICoreWebView2Controller* created) {
    if (shell.window == nullptr) return S_OK;  // closed meanwhile
    if (!checked(shell, gave(hr, created), "the web view could not be created")) return S_OK;
    shell.controller = Ref<ICoreWebView2Controller>::share(created);
    ++shell.views;
    Ref<ICoreWebView2> view;
    if (!checked(shell, shell.controller->get_CoreWebView2(view.put()),
                 "the web view could not be reached") ||
        !checked(shell, view ? S_OK : E_POINTER, "the web view could not be reached"))
        return S_OK;
    shell.view = view;

    Ref<ICoreWebView2Settings> settings;
    if (!checked(shell, view->get_Settings(settings.put()), "the web view's settings failed") ||
        !checked(shell, settings ? S_OK : E_POINTER, "the web view's settings failed") ||
        // The bridge is the message channel alone.
        !checked(shell, settings->put_AreHostObjectsAllowed(FALSE),
                 "the web view's settings failed") ||
        !checked(shell, settings->put_IsWebMessageEnabled(TRUE),
                 "the web view's settings failed") ||
        !checked(shell, settings->put_IsScriptEnabled(TRUE), "the web view's settings failed") ||
        // Developer tools only where the page is developed, as on Linux.
        !checked(shell, settings->put_AreDevToolsEnabled(shell.development ? TRUE : FALSE),
                 "the web view's settings failed"))
        return S_OK;

    EventRegistrationToken token;
    const char* events = "the web view's events could not be handled";
    if (!checked(shell,
                 view->AddWebResourceRequestedFilter((shell.served + L"/*").c_str(),
                                                     COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                 events) ||
        !checked(shell,
                 view->add_WebResourceRequested(
                     TOVIK_CALLBACK(ICoreWebView2WebResourceRequestedEventHandler,
                                    [&shell](ICoreWebView2*,
                                             ICoreWebView2WebResourceRequestedEventArgs* args) {
                                        return on_request(shell, args);
                                    })
                         .get(),
                     &token),
                 events) ||
        !checked(shell,
                 view->add_WebMessageReceived(
                     TOVIK_CALLBACK(
                         ICoreWebView2WebMessageReceivedEventHandler,
                         [&shell](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                             return on_message(shell, args);
                         })
                         .get(),
                     &token),
                 events) ||
        // No permission for the page, and no second window.
        !checked(
            shell,
            view->add_PermissionRequested(
                TOVIK_CALLBACK(ICoreWebView2PermissionRequestedEventHandler,
                               [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                   return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                               })
                    .get(),
                &token),
            events) ||
        !checked(shell,
                 view->add_NewWindowRequested(
                     TOVIK_CALLBACK(
                         ICoreWebView2NewWindowRequestedEventHandler,
                         [&shell](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                             LPWSTR uri = nullptr;
                             if (SUCCEEDED(args->get_Uri(&uri))) open_outside(shell, take(uri));
                             return args->put_Handled(TRUE);
                         })
                         .get(),
                     &token),
                 events) ||
        !checked(shell,
                 view->add_NavigationStarting(
                     TOVIK_CALLBACK(
                         ICoreWebView2NavigationStartingEventHandler,
                         [&shell](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                             LPWSTR uri = nullptr;
                             std::wstring url;
                             if (SUCCEEDED(args->get_Uri(&uri))) url = take(uri);
                             return on_navigation(shell, url) ? args->put_Cancel(TRUE) : S_OK;
                         })
                         .get(),
                     &token),
                 events) ||
        !checked(shell,
                 view->add_ProcessFailed(
                     TOVIK_CALLBACK(
                         ICoreWebView2ProcessFailedEventHandler,
                         [&shell, made = shell.views](ICoreWebView2*,
                                                      ICoreWebView2ProcessFailedEventArgs* args) {
                             COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                             if (FAILED(args->get_ProcessFailedKind(&kind)))
                                 kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                             // The others restart on their own, or
                             // end a frame the page has none of.
                             if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                                 kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                                 kind ==
                                     COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                                 PostMessageW(shell.window, process_failed_message,
                                              static_cast<WPARAM>(kind), static_cast<LPARAM>(made));
                             return S_OK;
                         })
                         .get(),
                     &token),
                 events) ||
        !checked(shell,
                 view->add_WindowCloseRequested(
                     TOVIK_CALLBACK(ICoreWebView2WindowCloseRequestedEventHandler,
                                    [&shell](ICoreWebView2*, IUnknown*) {
                                        if (shell.window != nullptr) DestroyWindow(shell.window);
                                        return S_OK;
                                    })
                         .get(),
                     &token),
                 events) ||
        !checked(shell,
                 view->add_NavigationCompleted(
                     TOVIK_CALLBACK(
                         ICoreWebView2NavigationCompletedEventHandler,
                         [&shell](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                             if (shell.settings.loaded) shell.settings.loaded();
                             return S_OK;
                         })
                         .get(),
                     &token),
                 events))
        return S_OK;

    if (!shell.development) {
        // The shipped menu keeps editing and drops navigation and inspection.
        Ref<ICoreWebView2_11> menus;
        if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_11,
                                           reinterpret_cast<void**>(menus.put()))) &&
            menus) {
            if (!checked(
                    shell,
                    menus->add_ContextMenuRequested(
                        TOVIK_CALLBACK(
                            ICoreWebView2ContextMenuRequestedEventHandler,
                            [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                                Ref<ICoreWebView2ContextMenuItemCollection> items;
                                if (SUCCEEDED(args->get_MenuItems(items.put())) && items)
                                    edit_menu(items.get());
                                return S_OK;
                            })
                            .get(),
                        &token),
                    events))
                return S_OK;
        } else if (!checked(shell, settings->put_AreDefaultContextMenusEnabled(FALSE),
                            "the web view's settings failed")) {
            return S_OK;  // a runtime too old to edit the menu shows none
        }
    }

    paint_theme(shell, shell.colour == dark_background);
    RECT bounds;
    GetClientRect(shell.window, &bounds);
    if (!checked(shell, shell.controller->put_Bounds(bounds), "the web view could not be shown"))
        return S_OK;
    if (!checked(shell, shell.controller->put_IsVisible(TRUE), "the web view could not be shown"))
        return S_OK;
    shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    // The bridge must be in place before the first document's scripts, so the
    // page is loaded only once the web view has taken it.
    const ICoreWebView2* added_to = view.get();
    checked(shell,
            view->AddScriptToExecuteOnDocumentCreated(
                bridge_script,
                TOVIK_CALLBACK(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                               [&shell, added_to](HRESULT added, LPCWSTR) {
                                   // A view replaced meanwhile has its own script.
                                   if (shell.view.get() != added_to || shell.window == nullptr)
                                       return S_OK;
                                   if (!checked(shell, added, "the bridge could not be installed"))
                                       return S_OK;
                                   if (!checked(shell, shell.view->Navigate(shell.start.c_str()),
                                                "the page could not be loaded"))
                                       return S_OK;
                                   run_hook(shell);
                                   return S_OK;
                               })
                    .get()),
            "the bridge could not be installed");
    return S_OK;
}

void start_controller(Shell& shell) {
    checked(shell,
            shell.environment->CreateCoreWebView2Controller(
                shell.window,
                TOVIK_CALLBACK(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                               [&shell](HRESULT done, ICoreWebView2Controller* controller) {
                                   return on_controller(shell, done, controller);
                               })
                    .get()),
            "the web view could not be created");
}

HRESULT on_environment(Shell& shell, HRESULT hr, ICoreWebView2Environment* created) {
    if (shell.window == nullptr) return S_OK;
    if (!checked(shell, gave(hr, created), "the web view could not be started")) return S_OK;
    shell.environment = Ref<ICoreWebView2Environment>::share(created);
    start_controller(shell);
    return S_OK;
}

void start_environment(Shell& shell) {
    const std::wstring profile = shell.settings.profile.native();
    checked(shell,
            shell.create(nullptr, profile.empty() ? nullptr : profile.c_str(), nullptr,
                         TOVIK_CALLBACK(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                        [&shell](HRESULT done, ICoreWebView2Environment* created) {
                                            return on_environment(shell, done, created);
                                        })
                             .get()),
            "the web view could not be started");
}

// The page's process ended or hangs: its calls are refused, and the user
// chooses between a new web view (same store, same session) and the end.
void process_failed(Shell& shell, COREWEBVIEW2_PROCESS_FAILED_KIND kind, std::uint64_t made) {
    if (shell.asking || shell.failure || !shell.view || made != shell.views) return;
    shell.asking = true;
    retire_document(shell, "the page stopped before the call was answered");
    const bool reload = ask_reload(shell.window, wide(shell.settings.name), kind);
    shell.asking = false;
    if (shell.window == nullptr) return;
    if (!reload) {
        DestroyWindow(shell.window);
        return;
    }
    if (shell.controller) shell.controller->Close();
    shell.controller.reset();
    shell.view.reset();
    // The browser process takes its environment with it.
    if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
        shell.environment.reset();
        start_environment(shell);
    } else {
        start_controller(shell);
    }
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
            fit(*shell);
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
        case WM_SETFOCUS:
            if (shell->controller)
                shell->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case settle_message: {
            std::unique_ptr<Reply> reply(reinterpret_cast<Reply*>(lparam));
            if (reply->document != shell->document) return 0;      // its page is gone
            if (shell->waiting.erase(reply->call) == 0) return 0;  // refused meanwhile
            deliver(*shell, reply->json);
            return 0;
        }
        case start_failed_message:
            // The window goes only after the dialog: its end would close the dialog too.
            ShowWindow(window, SW_HIDE);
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
            if (shell->controller) shell->controller->Close();
            shell->controller.reset();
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
    type.hbrBackground = nullptr;  // WM_ERASEBKGND paints the page's background
    type.lpszClassName = class_name.c_str();
    if (RegisterClassExW(&type) == 0)
        return std::unexpected("the window class could not be registered (" +
                               hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");

    // The page's background before the page: the theme it showed last, else the system's.
    paint_theme(shell, stored_dark(shell.theme_file).value_or(system_dark()));

    // Made hidden at the system's place, then sized for its monitor's scale.
    const std::wstring title = wide(settings.window.title);
    shell.window = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                                   CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                   nullptr, nullptr, instance, &shell);
    if (shell.window == nullptr)
        return std::unexpected("the window could not be created (" +
                               hresult(HRESULT_FROM_WIN32(GetLastError())) + ")");
    caption_theme(shell.window);
    const SIZE size = outer(shell.window, settings.window.width, settings.window.height);
    SetWindowPos(shell.window, nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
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

// The running program's window brought to the front, for a second start.
void raise_running(const std::wstring& class_name) {
    // It may still be making its window.
    for (int tries = 0; tries < 50; ++tries) {
        if (HWND running = FindWindowW(class_name.c_str(), nullptr)) {
            DWORD process = 0;
            GetWindowThreadProcessId(running, &process);
            // This start has the user's input behind it; the running one may take the front.
            AllowSetForegroundWindow(process);
            PostMessageW(running, raise_message, 0, 0);
            if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
            SetForegroundWindow(running);
            return;
        }
        Sleep(100);
    }
}

// The user's SID as text, for names that are the user's alone.
std::wstring user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    std::wstring out;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

// Held while the program runs: one program per user in a session.
class Instance {
  public:
    explicit Instance(const std::wstring& name) {
        handle_ = CreateMutexW(nullptr, FALSE, name.c_str());
        running_ = handle_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    bool another_runs() const { return running_; }

  private:
    HANDLE handle_ = nullptr;
    bool running_ = false;
};

}  // namespace

// WebView2 reads nothing we set from the environment.
void prepare() {}

std::expected<int, std::string> run(const Settings& settings, const Hook& hook,
                                    const Handler& handler) {
    // Per session (Local\) and per user (the SID): a second start raises the
    // window of this user's running program, never another account's.
    const std::wstring class_name = wide(settings.identifier);
    const Instance instance(L"Local\\" + class_name + L"." + user_sid());
    if (instance.another_runs()) {
        raise_running(class_name);
        return 0;
    }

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
