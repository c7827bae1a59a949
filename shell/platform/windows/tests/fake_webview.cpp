// A stand-in for WebView2Loader.dll whose web view behaves like the runtime
// where the window layer can get it wrong: every completion arrives later,
// from the program's message loop; every call checks that it runs on the
// thread that created the environment; requests reach the program only through
// a filter whose address pattern and resource context match. It plays a page
// (requests, calls from the application's origin, another and a look-alike),
// fires the runtime's events (permission, new window, navigation elsewhere,
// context menu, and each kind of process failure, answering the dialogs that
// follow), and prints what came back on standard output. A step that waits
// too long ends the program with status 124 and says which step it was.
//
// TOVIK_FAKE_WEBVIEW picks a failure at start-up instead: "environment",
// "controller" or "script" (the step fails with E_ACCESSDENIED),
// "environment-call" (the call that makes the environment fails itself),
// "controller-not-found" (the controller fails with "file not found"), or
// "missing" (the environment reports the runtime not found).
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <WebView2.h>

#include "../utf16.hpp"
#include "webview_stubs.hpp"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using tovik::utf16::narrow;

// Gives a string in COM task memory, as the getters of the runtime do, so the caller frees it with
// CoTaskMemFree. The terminator is counted in: "cut" takes 4 wide characters, 8 bytes.
LPWSTR copy(const std::wstring& text) {
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    CopyMemory(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    return out;
}

// Flushed line by line, so that what was said is out even when a timed-out step ends the program
// through ExitProcess.
void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

constexpr const wchar_t* origin = L"https://app.tovik.localhost";
// Read from the environment variable at the first environment call and kept for the whole run;
// empty means that the page plays.
std::string scenario;
// Zero until the first environment call, which also uses that zero to know that it is the first.
DWORD ui_thread = 0;
std::wstring profile_folder;  // as the program gave it
HWND parent = nullptr;        // the program's window, as given to the controller

// The runtime's objects belong to the thread that created the environment.
#define ON_UI()                                                                               \
    do {                                                                                      \
        if (GetCurrentThreadId() != ui_thread) say(std::string("wrong thread: ") + __func__); \
    } while (0)

// Work for the program's message loop, as the runtime's completions and events come.
std::deque<std::function<void()>> queue;
// The queue is moved out before the work runs, since a completion may call later() and add to it:
// that work goes into a fresh queue with a timer of its own instead of changing the one being
// walked. The timer goes first because SetTimer repeats until it is killed.
void CALLBACK drain(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    auto work = std::move(queue);
    queue.clear();
    for (auto& f : work) f();
}
// Each call sets a timer of its own, with no window, so the work waits until the program's loop
// dispatches messages. The first timer to fire runs whatever is queued, in order; the timers of
// the other items then find the queue empty.
void later(std::function<void()> f) {
    ON_UI();
    queue.push_back(std::move(f));
    SetTimer(nullptr, 0, 1, drain);
}

// Clears the caller's pointer as well, so a slot released twice gives up its reference once. A
// null slot is left alone.
template <typename T>
void release(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// What the program's answer is made into by CreateWebResourceResponse; fetch reads these fields
// directly, without going through the COM getters.
struct Response : StubICoreWebView2WebResourceResponse {
    int status = 0;
    std::wstring headers;
    std::string body;
};

struct Request : StubICoreWebView2WebResourceRequest {
    std::wstring uri;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        ON_UI();
        *out = copy(uri);
        return S_OK;
    }
};

// Holds the request's first reference and one on the response the program puts; both are given up
// with the arguments. A null `response` after the event means that the program left the request to
// the web view.
struct RequestArgs : StubICoreWebView2WebResourceRequestedEventArgs {
    Request* request = new Request;
    Response* response = nullptr;
    ~RequestArgs() override {
        request->Release();
        if (response != nullptr) response->Release();
    }
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
        ON_UI();
        request->AddRef();
        *out = request;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override {
        ON_UI();
        // The new reference comes before the old one is dropped: putting the same response twice
        // must not destroy it in between.
        given->AddRef();
        if (response != nullptr) response->Release();
        // The cast holds because the responses the program can get are made by
        // Environment::CreateWebResourceResponse, which makes a Response.
        response = static_cast<Response*>(given);
        return S_OK;
    }
};

// The source is set by the play for each message, so the same call can come from the application's
// page, from elsewhere or from a look-alike.
struct MessageArgs : StubICoreWebView2WebMessageReceivedEventArgs {
    std::wstring source, json;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        ON_UI();
        *out = copy(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override {
        ON_UI();
        *out = copy(json);
        return S_OK;
    }
};

// The state starts as DEFAULT and is printed after the event, so a handler that decides nothing
// shows in the output.
struct PermissionArgs : StubICoreWebView2PermissionRequestedEventArgs {
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        ON_UI();
        *out = copy(std::wstring(origin) + L"/");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* out) override {
        ON_UI();
        *out = COREWEBVIEW2_PERMISSION_KIND_GEOLOCATION;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        ON_UI();
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* out) override {
        ON_UI();
        *out = state;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE given) override {
        ON_UI();
        state = given;
        return S_OK;
    }
};

// `handled` stays FALSE unless the program sets it, and the play then reports the window as
// opened. No window is made either way.
struct NewWindowArgs : StubICoreWebView2NewWindowRequestedEventArgs {
    std::wstring uri;
    BOOL handled = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        ON_UI();
        *out = copy(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL given) override {
        ON_UI();
        handled = given;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
        ON_UI();
        *out = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        ON_UI();
        *out = TRUE;
        return S_OK;
    }
};

// Records whether the program cancels. An allowed navigation does not move the view: the play sets
// `source` itself where a step needs it.
struct NavigationArgs : StubICoreWebView2NavigationStartingEventArgs {
    std::wstring uri;
    BOOL cancel = FALSE;
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
        ON_UI();
        *out = copy(uri);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override {
        ON_UI();
        *out = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override {
        ON_UI();
        *out = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL given) override {
        ON_UI();
        cancel = given;
        return S_OK;
    }
};

struct FailedArgs : StubICoreWebView2ProcessFailedEventArgs {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    HRESULT STDMETHODCALLTYPE
    get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override {
        ON_UI();
        *out = kind;
        return S_OK;
    }
};

// One name serves as both name and label. The name "-" stands for a separator; whatever else is a
// command.
struct MenuItem : StubICoreWebView2ContextMenuItem {
    std::wstring name;
    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* out) override {
        ON_UI();
        *out = copy(name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Label(LPWSTR* out) override {
        ON_UI();
        *out = copy(name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* out) override {
        ON_UI();
        *out = name == L"-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                            : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
        return S_OK;
    }
};

// The menu is a list of names, and an item object is made anew for each read, its reference
// passing to the caller.
struct MenuItems : StubICoreWebView2ContextMenuItemCollection {
    std::vector<std::wstring> names;
    HRESULT STDMETHODCALLTYPE get_Count(UINT32* out) override {
        ON_UI();
        *out = static_cast<UINT32>(names.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 i,
                                              ICoreWebView2ContextMenuItem** out) override {
        ON_UI();
        if (i >= names.size()) return E_INVALIDARG;
        auto* item = new MenuItem;
        item->name = names[i];
        *out = item;
        return S_OK;
    }
    // Erasing moves the later names down by one index, which is what edit_menu counts on when it
    // stays at `i` after a removal.
    HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 i) override {
        ON_UI();
        if (i >= names.size()) return E_INVALIDARG;
        names.erase(names.begin() + i);
        return S_OK;
    }
};

struct MenuArgs : StubICoreWebView2ContextMenuRequestedEventArgs {
    MenuItems* items = new MenuItems;
    ~MenuArgs() override { items->Release(); }
    HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
        ON_UI();
        items->AddRef();
        *out = items;
        return S_OK;
    }
};

// Prints what the program sets and stores nothing, so get_Settings can hand out a new object at
// each call. The scripts setting is accepted without a line.
struct Settings : StubICoreWebView2Settings3 {
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) override {
        ON_UI();
        say(std::string("host objects ") + (allowed ? "allowed" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override {
        ON_UI();
        say(std::string("web messages ") + (enabled ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) override {
        ON_UI();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) override {
        ON_UI();
        say(std::string("developer tools ") + (enabled ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) override {
        ON_UI();
        say(std::string("status bar ") + (enabled ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) override {
        ON_UI();
        say(std::string("browser keys ") + (enabled ? "on" : "off"));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) override {
        ON_UI();
        say(std::string("context menus ") + (enabled ? "on" : "off"));
        return S_OK;
    }
};

// Carries the view's number so that a colour scheme set on a reloaded view can be told from one
// set on the view before.
struct Profile : StubICoreWebView2Profile {
    int view = 0;
    HRESULT STDMETHODCALLTYPE
    put_PreferredColorScheme(COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme) override {
        ON_UI();
        // Indexed by the scheme's value, AUTO 0, LIGHT 1 and DARK 2; the range check below prints
        // "?" for a value outside the table.
        const char* names[] = {"auto", "light", "dark"};
        say("view " + std::to_string(view) + " colour scheme " +
            (scheme >= 0 && scheme <= 2 ? names[scheme] : "?"));
        return S_OK;
    }
};

struct Filter {
    std::wstring pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
};

// The runtime's wildcard match: '*' stands for any run of characters.
bool matches(const wchar_t* pattern, const wchar_t* text) {
    // The pattern must use up the whole text: a pattern without a final star does not match an
    // address that merely begins with it.
    if (*pattern == L'\0') return *text == L'\0';
    // A star first tries to stand for nothing, then swallows one character and stays in place. For
    // "a*c" against "abc": the star as nothing leaves "c" against "bc", which fails; after
    // swallowing b, "c" meets "c" and the match holds.
    if (*pattern == L'*')
        return matches(pattern + 1, text) || (*text != L'\0' && matches(pattern, text + 1));
    // The pattern's character is not the terminator here, so being equal to the text's means that
    // the text has not ended either: the step to text + 1 stays inside the string.
    return *pattern == *text && matches(pattern + 1, text + 1);
}

// Numbers the views from 1 in the order they are made; the output and the checks for the first
// view use that number.
int views = 0;
bool playing = false;  // the page's play has begun

// Whether the store is in the data folder (the profile's parent) yet.
const char* store_made() {
    // Cuts the last part off the profile path: for C:\data\web the store is looked for in C:\data.
    const std::wstring folder = profile_folder.substr(0, profile_folder.find_last_of(L'\\'));
    return GetFileAttributesW((folder + L"\\workspace.sqlite3").c_str()) != INVALID_FILE_ATTRIBUTES
               ? "yes"
               : "no";
}

// One web view of the program. It keeps one handler per event, with a reference, and the play
// fires the events by invoking those handlers. Filters, scripts and replies are only recorded, for
// the play to match, answer and print. The controller holds the view; work put off with later()
// and the play take references of their own.
struct View : StubICoreWebView2_13 {
    int number = ++views;
    ICoreWebView2WebResourceRequestedEventHandler* requests = nullptr;
    ICoreWebView2WebMessageReceivedEventHandler* messages = nullptr;
    ICoreWebView2WindowCloseRequestedEventHandler* close = nullptr;
    ICoreWebView2PermissionRequestedEventHandler* permissions = nullptr;
    ICoreWebView2NewWindowRequestedEventHandler* windows = nullptr;
    ICoreWebView2NavigationStartingEventHandler* navigations = nullptr;
    ICoreWebView2ProcessFailedEventHandler* failures = nullptr;
    ICoreWebView2ContextMenuRequestedEventHandler* menus = nullptr;
    std::vector<Filter> filters;
    bool scripted = false;
    bool closed = false;
    std::wstring source = L"about:blank";
    int source_reads = 0;  // the program looks before each reply it gives
    // Keyed by the call's id, with -1 for a reply without one. A multimap, so a second reply to
    // the same id is kept and shows in the report instead of being lost.
    std::multimap<long long, std::string> replies;
    // Scripts run by the program, answered once the page answers again.
    std::vector<ICoreWebView2ExecuteScriptCompletedHandler*> scripts;

    ~View() override {
        release(requests), release(messages), release(close), release(permissions);
        release(windows), release(navigations), release(failures), release(menus);
        for (auto* h : scripts) h->Release();
    }
    // Registers a handler in its slot: the new one is referenced before the old one is released,
    // which keeps it alive when both are the same. A later registration replaces the earlier one.
    template <typename H>
    HRESULT keep(H*& slot, H* handler, EventRegistrationToken* token) {
        if (handler == nullptr || token == nullptr) return E_POINTER;
        handler->AddRef();
        release(slot);
        slot = handler;
        token->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
        ON_UI();
        *out = new Settings;
        return S_OK;
    }
    // The count lets the play see that the program has looked at the address, the one sign there
    // is when the reply is then dropped.
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override {
        ON_UI();
        ++source_reads;
        *out = copy(source);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Profile(ICoreWebView2Profile** out) override {
        ON_UI();
        auto* profile = new Profile;
        profile->view = number;
        *out = profile;
        return S_OK;
    }
    // The script is not run: its completion is held until answer_scripts, as with a page that
    // hangs. The reference taken here is given back there, or in the destructor if the page never
    // answers.
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler* done) override {
        ON_UI();
        if (done == nullptr) return E_POINTER;
        done->AddRef();
        scripts.push_back(done);
        return S_OK;
    }
    // The page answers again: the scripts waiting run.
    void answer_scripts() {
        // Moved out first, because a completion may make the program run another script, which
        // must go into a new list and not into the one being walked.
        auto waiting = std::move(scripts);
        scripts.clear();
        for (auto* h : waiting) {
            h->Invoke(S_OK, L"0");
            h->Release();
        }
    }
    HRESULT STDMETHODCALLTYPE
    AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        ON_UI();
        say("filter " + narrow(uri) +
            (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
                 ? " all resources"
                 : " context " + std::to_string(context)));
        filters.push_back({uri, context});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(
        ICoreWebView2WebResourceRequestedEventHandler* h, EventRegistrationToken* t) override {
        ON_UI();
        return keep(requests, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        ON_UI();
        return keep(messages, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(
        ICoreWebView2WindowCloseRequestedEventHandler* h, EventRegistrationToken* t) override {
        ON_UI();
        return keep(close, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(
        ICoreWebView2PermissionRequestedEventHandler* h, EventRegistrationToken* t) override {
        ON_UI();
        return keep(permissions, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        ON_UI();
        return keep(windows, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* h,
                                                     EventRegistrationToken* t) override {
        ON_UI();
        return keep(navigations, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* h,
                                                EventRegistrationToken* t) override {
        ON_UI();
        return keep(failures, h, t);
    }
    HRESULT STDMETHODCALLTYPE add_ContextMenuRequested(
        ICoreWebView2ContextMenuRequestedEventHandler* h, EventRegistrationToken* t) override {
        ON_UI();
        return keep(menus, h, t);
    }
    // The registration succeeds but the handler is not kept, so this event does not come.
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                      EventRegistrationToken* t) override {
        ON_UI();
        t->value = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
        ON_UI();
        // Looked at for the first view alone: it shows whether the program had made its store by
        // the time it set up the bridge. For later views the store is already there.
        if (number == 1) say(std::string("store before the bridge: ") + store_made());
        const std::string text = narrow(script);
        say(std::string("document script ") +
            (text.find("__TOVIK_INVOKE__") != std::string::npos ? "with the bridge" : "without"));
        done->AddRef();
        // The completion runs later and uses this view, so the view holds itself until then; the
        // program may let go of its controller in the meantime.
        AddRef();
        later([this, done] {
            const bool fails = scenario == "script";
            // Set before the completion is invoked, because the program may navigate from inside
            // it, and Navigate prints whether the script was there first.
            if (!fails) scripted = true;
            done->Invoke(fails ? E_ACCESSDENIED : S_OK, fails ? nullptr : L"1");
            done->Release();
            Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
        ON_UI();
        const std::string reply = narrow(json);
        const auto at = reply.find("\"id\":");
        // The 5 skips the characters of the key with its quotes and colon, and atoll stops at the
        // first character that is no digit: a reply that holds "id":17, is filed under 17.
        replies.emplace(at == std::string::npos ? -1 : std::atoll(reply.c_str() + at + 5), reply);
        return S_OK;
    }
};

// Carries no reference: the view lives by its controller. The play takes references on the first
// and second views, which it still uses after they are replaced.
View* view = nullptr;  // the newest

// `handled` is read after the event: left FALSE, the keyboard goes to the program's window, as
// tab_out does it.
struct FocusArgs : StubICoreWebView2MoveFocusRequestedEventArgs {
    COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
    BOOL handled = FALSE;
    HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* out) override {
        ON_UI();
        *out = reason;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override {
        ON_UI();
        *out = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL given) override {
        ON_UI();
        handled = given;
        return S_OK;
    }
};

// Covers the three reasons there are; programmatic is what is left after next and previous.
const char* reason_name(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    return reason == COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT       ? "next"
           : reason == COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS ? "previous"
                                                               : "programmatic";
}

struct Controller;
bool shift_held = false;  // for the next Tab the play sends
std::string typed;        // what reached the page's window

LRESULT CALLBACK page_window(HWND, UINT, WPARAM, LPARAM);
HWND page_shown = nullptr;  // the newest view's window

// Ties a view to a real child window, so that the keyboard moves by the system's own rules and
// GetFocus can tell where it is. Close destroys that window while the object may live on, so the
// methods that use `page` check it for null first.
struct Controller : StubICoreWebView2Controller2 {
    View* shown = nullptr;
    // The web view's own window inside the program's: it has the keyboard
    // when the page has it; keys sent to any other window are lost.
    HWND page = nullptr;
    ICoreWebView2MoveFocusRequestedEventHandler* focus_requests = nullptr;
    explicit Controller(View* v) : shown(v) {
        shown->AddRef();
        // A static, so the window class is registered once however many controllers are made:
        // registering the same name again would fail, and views after the first would have no
        // window.
        static const ATOM kind = [] {
            WNDCLASSW type{};
            type.lpfnWndProc = page_window;
            type.hInstance = GetModuleHandleW(nullptr);
            type.lpszClassName = L"TovikFakePage";
            return RegisterClassW(&type);
        }();
        if (kind != 0)
            page = CreateWindowExW(0, L"TovikFakePage", L"", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100,
                                   parent, nullptr, GetModuleHandleW(nullptr), nullptr);
        // The window's procedure finds its controller through this pointer. Messages sent during
        // CreateWindowExW come before it is set, which is why page_window checks for null.
        if (page != nullptr)
            SetWindowLongPtrW(page, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        page_shown = page;
    }
    ~Controller() override {
        shown->Release();
        release(focus_requests);
        // Close leaves `page` null, so a window it has destroyed is not destroyed again here.
        if (page != nullptr) DestroyWindow(page);
    }
    HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(ICoreWebView2MoveFocusRequestedEventHandler* h,
                                                     EventRegistrationToken* t) override {
        ON_UI();
        return shown->keep(focus_requests, h, t);
    }
    // Tab past the page's last stop (Shift+Tab before its first): the
    // program may take it; else the runtime hands the keyboard to the window.
    void tab_out() {
        auto* args = new FocusArgs;
        args->reason = shift_held ? COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS
                                  : COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT;
        // The program answers inside this call by setting `handled`; the arguments are released
        // only after that answer has been read.
        if (focus_requests != nullptr) focus_requests->Invoke(this, args);
        say(std::string("focus request ") + reason_name(args->reason) +
            (args->handled ? " handled" : " left to the runtime"));
        if (!args->handled) SetFocus(parent);
        args->Release();
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
        ON_UI();
        shown->AddRef();
        *out = shown;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT) override {
        ON_UI();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        ON_UI();
        say("view " + std::to_string(shown->number) + " visible " + (visible ? "on" : "off"));
        // SW_SHOWNA shows the page without activating it, so coming back into view does not take
        // the keyboard. While it is hidden, MoveFocus fails.
        if (page != nullptr) ShowWindow(page, visible ? SW_SHOWNA : SW_HIDE);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        ON_UI();
        // Said before the checks, so a focus handed to a closed view shows in the output although
        // the call fails. process_failed avoids that by taking the controller out of the shell
        // before it closes it.
        say("view " + std::to_string(shown->number) + " focus " + reason_name(reason) +
            (shown->closed ? " after its close" : ""));
        if (shown->closed || page == nullptr || !IsWindowVisible(page)) return E_FAIL;
        SetFocus(page);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        ON_UI();
        say("position changed");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR c) override {
        ON_UI();
        char text[32];
        snprintf(text, sizeof text, "#%02x%02x%02x", c.R, c.G, c.B);
        say(std::string("view background ") + text);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Close() override {
        ON_UI();
        say("view " + std::to_string(shown->number) + " closed");
        // Marked before the window is destroyed: giving up the focus can bring the program back
        // into MoveFocus, which must find the view closed by then.
        shown->closed = true;
        if (page != nullptr) DestroyWindow(page);
        page = nullptr;
        return S_OK;
    }
};

// The page's side of the keyboard. A Tab leaves through tab_out and characters are collected in
// `typed` for the journeys; the rest takes the default way.
LRESULT CALLBACK page_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* controller = reinterpret_cast<Controller*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (controller != nullptr && message == WM_KEYDOWN && wparam == VK_TAB) {
        // The play's page has no stop to move to: every Tab leaves it.
        controller->tab_out();
        return 0;
    }
    if (message == WM_CHAR) {
        typed += static_cast<char>(wparam);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int environments = 0;

struct Environment : StubICoreWebView2Environment {
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        ON_UI();
        if (window == nullptr || handler == nullptr) return E_INVALIDARG;
        // Kept as the parent of the page's window and as the window the play moves, minimises and
        // gives the keyboard to.
        parent = window;
        // The handler is called after this method has returned, so it needs a reference until
        // then; it is given back on both paths below.
        handler->AddRef();
        later([handler] {
            if (scenario == "controller" || scenario == "controller-not-found") {
                handler->Invoke(scenario == "controller" ? E_ACCESSDENIED
                                                         : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                nullptr);
            } else {
                view = new View;
                say("view " + std::to_string(view->number) + " created");
                auto* controller = new Controller(view);
                // The controller has taken its own reference, so dropping the first one here makes
                // the view end with its controller.
                view->Release();
                handler->Invoke(S_OK, controller);
                // From here on the controller lives by the references the program took in its
                // handler.
                controller->Release();
            }
            handler->Release();
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** out) override {
        ON_UI();
        auto* response = new Response;
        response->status = status;
        response->headers = headers != nullptr ? headers : L"";
        char buffer[4096];
        ULONG got = 0;
        // Reads until a read gives nothing: a body of 10000 bytes comes as 4096, 4096 and 1808,
        // then 0 ends the loop. Without a stream, as in the 500 answer of on_request, the body
        // stays empty.
        while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) &&
               got > 0)
            response->body.append(buffer, got);
        *out = response;
        return S_OK;
    }
};

// What one request of the page gets: "status type csp=... bytes=N", or
// "unanswered" when no filter lets it reach the program.
std::string fetch(const std::wstring& path, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                  std::string* body = nullptr) {
    const std::wstring uri = std::wstring(origin) + path;
    std::string line = "resource " + narrow(path) + " ";
    // One filter is enough, but it must fit twice: its pattern matches the whole address, and its
    // context is this request's or ALL.
    bool filtered = false;
    for (const auto& f : view->filters)
        filtered = filtered ||
                   ((f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
                    matches(f.pattern.c_str(), uri.c_str()));
    // Without a matching filter or a handler the program does not hear of the request, and the
    // line ends the same way as when it declines to answer.
    if (!filtered || view->requests == nullptr) return line + "unanswered";
    auto* args = new RequestArgs;
    args->request->uri = uri;
    view->requests->Invoke(view, args);
    if (args->response == nullptr) {
        line += "unanswered";
    } else {
        const std::wstring& h = args->response->headers;
        const auto type = h.find(L"Content-Type: ");
        const auto end = h.find(L"\r\n", type);
        // The 14 is the length of the header's name with its colon and space. For text/html as the
        // first header, `type` is 0 and `end` is 23, so 9 characters are taken. When no line end
        // follows, `end` is npos and the text is taken to its end.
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

// Plays a message from the page to the newest view. The program's handler has run by the time this
// returns; its reply comes back through PostWebMessageAsJson.
void send(const std::wstring& source, const std::wstring& json) {
    auto* args = new MessageArgs;
    args->source = source;
    args->json = json;
    view->messages->Invoke(view, args);
    args->Release();
}

// Asks the program about a navigation and prints its decision; `source` is left as it is.
void navigation(const std::wstring& uri) {
    auto* args = new NavigationArgs;
    args->uri = uri;
    view->navigations->Invoke(view, args);
    say("navigation " + narrow(uri) + (args->cancel ? " cancelled" : " allowed"));
    args->Release();
}

// Reports a failure on the newest view. A failure of a replaced view has to be fired by hand, as
// the play does for the first one.
void fail(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    auto* args = new FailedArgs;
    args->kind = kind;
    say("process failed: kind " + std::to_string(kind) + " on view " +
        std::to_string(view->number));
    view->failures->Invoke(view, args);
    args->Release();
}

// The dialog the program shows on this thread, if one is up.
HWND dialog() {
    HWND found = nullptr;
    EnumThreadWindows(
        ui_thread,
        [](HWND w, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(w, name, 16);
            // #32770 is the system's class for dialogs. Hidden ones are passed over, and the first
            // visible one ends the search.
            if (std::wstring(name) != L"#32770" || !IsWindowVisible(w)) return TRUE;
            *reinterpret_cast<HWND*>(out) = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::wstring text_of(HWND w) {
    wchar_t text[1024] = {};
    GetWindowTextW(w, text, 1024);
    return text;
}

// Prints the dialog's texts, then presses the button whose text is `press`
// (or closes it when empty).
void answer(HWND box, const std::wstring& press) {
    struct Look {
        std::string texts;
        std::wstring press;
        HWND button = nullptr;
    } look{"", press};
    // Walks the whole dialog, since the texts are wanted as well as the button; children without
    // text are left out of the line.
    EnumChildWindows(
        box,
        [](HWND w, LPARAM data) -> BOOL {
            auto* look = reinterpret_cast<Look*>(data);
            const std::wstring text = text_of(w);
            if (text.empty()) return TRUE;
            look->texts += " | " + narrow(text);
            if (!look->press.empty() && text == look->press) look->button = w;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&look));
    say("dialog " + narrow(text_of(box)) + look.texts);
    // Posted and not sent, so the dialog's own loop handles the press after the timer callback
    // that asked for it has returned. If no child has exactly the text of `press`, the box is
    // closed instead.
    if (look.button != nullptr)
        PostMessageW(look.button, BM_CLICK, 0, 0);
    else
        PostMessageW(box, WM_CLOSE, 0, 0);
}

// The replies come out in the order of their ids, not of their arrival, so the output does not
// depend on timing.
void report(const View* v) {
    for (const auto& [id, reply] : v->replies)
        say("view " + std::to_string(v->number) + " reply " + reply);
}

// The dialogs the program shows on this thread.
int dialogs_up() {
    int count = 0;
    EnumThreadWindows(
        ui_thread,
        [](HWND w, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(w, name, 16);
            if (std::wstring(name) == L"#32770" && IsWindowVisible(w))
                ++*reinterpret_cast<int*>(out);
            // Goes on to the end of the windows, unlike dialog(), since a second dialog is what
            // the count is there to show.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

// The theme the program keeps for its next start.
std::string kept_theme() {
    // Read from the profile folder the program passed when it made the environment; "(none)" when
    // the file cannot be opened.
    HANDLE h = CreateFileW((profile_folder + L"\\window-theme").c_str(), GENERIC_READ,
                           FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(none)";
    char text[16] = {};
    DWORD got = 0;
    // At most 15 bytes are read, and `got` stays 0 when the read fails, which gives an empty text.
    ReadFile(h, text, sizeof text - 1, &got, nullptr);
    CloseHandle(h);
    return std::string(text, got);
}

bool has_reply(const View* v, long long id) {
    return v->replies.count(id) > 0;
}

// The keyboard's journeys: each takes the keyboard from the page as a user
// would; then a letter is sent where the keyboard is, as the system sends
// keys, and must reach the page.
void press(WPARAM key, bool shift) {
    // A posted key does not change the system's key state, so Shift is passed to tab_out through
    // this variable.
    shift_held = shift;
    PostMessageW(GetFocus(), WM_KEYDOWN, key, 1);
}
HWND other = nullptr;  // another program's window, as far as this one knows
struct Journey {
    const char* name;
    void (*act)();
};
const Journey journeys[] = {
    {"Tab past the last stop", [] { press(VK_TAB, false); }},
    {"Shift+Tab before the first stop", [] { press(VK_TAB, true); }},
    {"another window takes the keyboard, then the window is activated again",
     [] {
         if (other == nullptr)
             other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                     200, 100, nullptr, nullptr, nullptr, nullptr);
         // Activating the other window takes the activation from the program's window, as when the
         // user changes windows; SetFocus then makes sure that the keyboard has gone along.
         SetActiveWindow(other);
         SetFocus(other);
         say(std::string("the other window has the keyboard: ") +
             (GetFocus() == other ? "yes" : "no"));
         // Only the window is activated, the page is not given the focus here: the letter that
         // follows reaches the page if the program hands the keyboard back.
         SetActiveWindow(parent);
     }},
    {"the window itself takes the keyboard", [] { SetFocus(parent); }},
    {"the window is minimised and restored",
     [] {
         // Both messages are handled inside these two calls, so the program has hidden and shown
         // its view before the letter is sent.
         ShowWindow(parent, SW_MINIMIZE);
         ShowWindow(parent, SW_RESTORE);
     }},
};
int journey = 0;
int leg = 0;

// One leg of the journeys per tick; gives whether they are still under way.
bool journeying() {
    // False once the table is used up, and on every later call, so the step that asks can go on to
    // its own work.
    if (journey >= static_cast<int>(std::size(journeys))) return false;
    const Journey& now = journeys[journey];
    // Three legs on separate ticks: act, type, judge. A timer's message comes when no posted
    // message waits, so what one leg posts is handled before the next. The five journeys take 15
    // ticks.
    switch (leg++) {
        case 0:
            say(std::string("journey: ") + now.name);
            now.act();
            break;
        case 1:
            // Whatever was typed before, the act's own keys included, must not count: the verdict
            // asks for exactly one k.
            typed.clear();
            // Goes to the window that has the keyboard at this moment; if that is not the page's,
            // page_window does not see it and the verdict is "is lost".
            PostMessageW(GetFocus(), WM_CHAR, 'k', 1);
            break;
        default:
            say(std::string("journey: ") + now.name + ": typing " +
                (typed == "k" ? "reaches the page" : "is lost"));
            leg = 0;
            ++journey;
            break;
    }
    return true;
}

// The page's play, one step per tick of the program's loop.
int phase = 0;
// Ticks since the last step was finished, not since the start.
int ticks = 0;
// The first view's count of address reads at the moment a step began to wait for one more.
int mark = 0;
// The first and second views are held by references that are not given back, so their handlers and
// replies can still be used after the program has replaced them.
View* first = nullptr;
View* second = nullptr;

// The first view's tour: its documents and assets, calls from the page and
// from elsewhere, permissions, new windows, navigations, the context menu and
// the window moved, minimised and restored.
void tour_first_view(const std::wstring& page) {
    first = view;
    // Also makes the later test `view != first` sound: while the first view is held, no new view
    // can be given its address.
    first->AddRef();
    std::string index;
    say(fetch(L"/", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, &index));
    say(fetch(L"/no/such/page?x=1", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT));
    const auto script = index.find("src=\"/assets/");
    if (script != std::string::npos) {
        // The 5 skips src=" so that the path starts at its slash, and `end` is the closing quote.
        // For src="/assets/a.js" at position 0, `end` is 17 and the 12 characters /assets/a.js are
        // taken.
        const auto end = index.find('"', script + 5);
        const std::string path = index.substr(script + 5, end - script - 5);
        const std::wstring asset(path.begin(), path.end());
        say(fetch(asset, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT));
        // on_request cuts the address at the first ? or #, so these two ask the program's assets
        // for the same path as the plain request before them.
        say("query: " + fetch(asset + L"?v=1", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT));
        say("fragment: " + fetch(asset + L"#top", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT));
    }
    say(fetch(L"/favicon.ico", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE));
    say("elsewhere: " + [] {
        // Not the program's: no filter may take it.
        const std::wstring uri = L"https://elsewhere.example/x.js";
        for (const auto& f : view->filters)
            if (matches(f.pattern.c_str(), uri.c_str())) return std::string("filtered");
        return std::string("left to the web");
    }());
    // Ids as a page may choose them: not the order the program counts.
    send(page, LR"({"id":17,"command":"workspace","args":{"action":{"kind":"current"}}})");
    send(page, LR"({"id":28,"command":"workspace","args":{}})");
    send(page, LR"({"id":39,"command":"workspaces","args":{}})");
    // Calls 4 and 5 come from outside the application. The look-alike's host begins with the whole
    // of the real origin, so a comparison by prefix would let it through. An answer to either
    // would be listed in the report at the end.
    send(L"https://elsewhere.example/",
         LR"({"id":4,"command":"workspace","args":{"action":{"kind":"current"}}})");
    send(L"https://app.tovik.localhost.evil.example/",
         LR"({"id":5,"command":"workspace","args":{"action":{"kind":"current"}}})");
    send(page, LR"({"command":"workspace"})");  // no id: nobody to answer
    send(page, LR"({"theme":"light","next":"system"})");
    // Read straight after the message: what shows is the theme the program had written by the time
    // its handler returned.
    say("kept theme " + kept_theme());
    send(page, LR"({"theme":"dark"})");
    say("kept theme " + kept_theme());

    auto* permission = new PermissionArgs;
    view->permissions->Invoke(view, permission);
    say("permission state " + std::to_string(permission->state));
    permission->Release();
    auto* popup = new NewWindowArgs;
    popup->uri = L"https://elsewhere.example/new";
    view->windows->Invoke(view, popup);
    say(std::string("new window ") + (popup->handled ? "handled" : "opened"));
    popup->Release();
    navigation(L"https://elsewhere.example/page");
    navigation(L"https://app.tovik.localhost.evil.example/");
    navigation(L"file:///C:/windows/win.ini");
    // A file the system would open with a program of its choosing
    // (the test registers a recorder for its kind).
    if (const char* file = std::getenv("TOVIK_FAKE_FILE_URL")) {
        // The bytes are widened one by one below, so the variable has to hold a plain ASCII
        // address.
        const std::string url = file;
        navigation(std::wstring(url.begin(), url.end()));
        // The same address again, this time as a new window. No line is printed for it here.
        auto* other = new NewWindowArgs;
        other->uri = std::wstring(url.begin(), url.end());
        view->windows->Invoke(view, other);
        other->Release();
    }
    if (view->menus != nullptr) {
        auto* menu = new MenuArgs;
        // Under edit_menu this comes down to cut, copy, paste, -, selectAll. The first separator
        // goes because nothing is kept before it, the one after print because a separator was kept
        // last, and the one after selectAll is trimmed at the end.
        menu->items->names = {
            L"back", L"forward",   L"reload", L"-",      L"cut",   L"copy", L"paste",
            L"-",    L"selectAll", L"-",      L"saveAs", L"print", L"-",    L"inspectElement"};
        view->menus->Invoke(view, menu);
        std::string left;
        for (const auto& n : menu->items->names) left += " " + narrow(n);
        say("context menu:" + left);
        menu->Release();
    } else {
        say("context menu: the web view's own");
    }
    // Moved, minimised and restored by the user.
    RECT frame{};
    GetWindowRect(parent, &frame);
    // Said before each act, because the window's messages are handled inside the calls: what the
    // program does to its view then appears under the act that caused it.
    say("moving the window");
    // SWP_NOSIZE makes the two zeros for the size count for nothing: the window moves by 10 pixels
    // each way and keeps its size.
    SetWindowPos(parent, nullptr, frame.left + 10, frame.top + 10, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    say("minimising the window");
    ShowWindow(parent, SW_MINIMIZE);
    say("restoring the window");
    ShowWindow(parent, SW_RESTORE);
    say("the window is back");
}

// Gives whether `done`, moving to the next step if so; a step that waits 20 s
// ends the program, saying which.
bool awaited(bool done, const char* what) {
    if (done) {
        // Starting the count again gives the next step a full wait of its own.
        ticks = 0;
        ++phase;
        return true;
    }
    // The play's timer is set to 10 ms, so 2000 ticks are about 20 s.
    if (ticks > 2000) {
        say("TIMED OUT: step " + std::to_string(phase) + ", waiting for " + what);
        ExitProcess(124);
    }
    return false;
}

// Gives the dialog once it is up.
HWND asked(const char* what) {
    HWND box = dialog();
    // Called for the time limit alone. The phase is not moved when the dialog is found: the caller
    // does that once it has answered.
    if (box == nullptr) awaited(false, what);
    return box;
}

// Runs from a timer without a window, so it is also called from the message loop of a dialog the
// program has up. That is how the play can answer a dialog while process_failed waits for it. Each
// call does one piece of work and returns, and a step not yet done is tried again at the next
// tick.
void CALLBACK step(HWND, UINT, UINT_PTR, DWORD) {
    ON_UI();
    ++ticks;
    const std::wstring page = std::wstring(origin) + L"/";
    switch (phase) {
        case 0:  // the page of the first view
            tour_first_view(page);
            ++phase;
            return;
        case 1:  // the answers; then a reply while the view is on a look-alike origin
            // The journeys come first and hold this step back; the answers may arrive meanwhile.
            if (journeying()) return;
            // Three, for the calls 17, 28 and 39.
            if (!awaited(first->replies.size() >= 3, "the first three answers")) return;
            send(page, LR"({"id":8,"command":"workspace","args":{"action":{"kind":"current"}}})");
            // Changed after the call was sent: the call comes from the right page, and the view is
            // elsewhere when its reply is ready.
            first->source = L"https://app.tovik.localhost.evil.example/";
            mark = first->source_reads;
            return;
        case 2:  // the program looked; a reply after a navigation inside the origin
            if (!awaited(first->source_reads > mark, "the reply while elsewhere to be looked at"))
                return;
            // Call 9 is made by the document that the navigation below replaces, and call 10 by
            // the one after it; both have the same origin, so the address alone cannot tell them
            // apart.
            first->source = page;
            send(page, LR"({"id":9,"command":"workspace","args":{"action":{"kind":"current"}}})");
            navigation(std::wstring(origin) + L"/settings");
            first->source = std::wstring(origin) + L"/settings";
            // Answered in turn, after the call before.
            send(page, LR"({"id":10,"command":"workspace","args":{"action":{"kind":"current"}}})");
            return;
        case 3:
            // Calls are answered in turn, so once 10 has its answer, 8 and 9 have had their
            // chance: a reply missing now was dropped and is not merely late.
            if (!awaited(has_reply(first, 10), "the answer after the navigation")) return;
            say(std::string("reply while on a look-alike origin: ") +
                (has_reply(first, 8) ? "delivered" : "dropped"));
            say(std::string("reply to the document before the navigation: ") +
                (has_reply(first, 9) ? "delivered" : "dropped"));
            // A call the page makes as its process hangs, and the hang reported again.
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            send(page, LR"({"id":6,"command":"workspace","args":{"action":{"kind":"current"}}})");
            // While the first report's dialog is up, process_failed returns early for another
            // hang: no second dialog, and nothing kept for later.
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            return;
        case 4:  // the call is answered while the dialog is up; Wait
            if (HWND box = asked("the hang's dialog")) {
                // The dialog is left up until call 6 has its answer, which shows that calls go on
                // while the user is being asked.
                if (!has_reply(first, 6)) return;
                fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
                say("dialogs up after three reports: " + std::to_string(dialogs_up()));
                answer(box, L"Wait");
                ticks = 0;
                ++phase;
            }
            return;
        case 5:  // gone; hangs again: its close box
            if (!awaited(dialog() == nullptr, "the dialog to go after Wait")) return;
            say("waited: the dialog is gone");
            // Compared with the newest view's own window: it must have the focus back without the
            // play having set it.
            say(std::string("after the dialog the page has the keyboard: ") +
                (page_shown != nullptr && GetFocus() == page_shown ? "yes" : "no"));
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            return;
        case 6:
            if (HWND box = asked("the second hang's dialog")) {
                // An empty text presses no button and closes the box, as its close box would.
                answer(box, L"");
                ticks = 0;
                ++phase;
            }
            return;
        case 7:  // gone; hangs again: then the page answers
            if (!awaited(dialog() == nullptr, "the dialog to go after its close box")) return;
            say("closed: the dialog is gone");
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            return;
        case 8:
            if (asked("the third hang's dialog")) {
                say("the page answers again");
                // The probes of the two dialogs before are answered too. process_failed numbered
                // them 1 and 3 and this dialog's 5, and a probe dismisses a dialog only while its
                // number is the current one.
                first->answer_scripts();
                ticks = 0;
                ++phase;
            }
            return;
        case 9:  // gone by itself; hangs again: Reload, with a call in flight
            if (!awaited(dialog() == nullptr, "the dialog to go when the page answered")) return;
            say("answered: the dialog is gone");
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
            return;
        case 10:
            if (HWND box = asked("the fourth hang's dialog")) {
                answer(box, L"Reload");
                // The click is only posted, so this call reaches the first view before Reload
                // takes effect.
                send(page,
                     LR"({"id":7,"command":"workspace","args":{"action":{"kind":"current"}}})");
                ticks = 0;
                ++phase;
            }
            return;
        case 11:  // the second view, after the reload
            // A new view alone is not enough: its script has to be in place and its address
            // changed by Navigate, or the call below would come before the page.
            if (!awaited(view != first && view->scripted && view->source != L"about:blank",
                         "the second view"))
                return;
            second = view;
            second->AddRef();
            send(page, LR"({"id":1,"command":"workspace","args":{"action":{"kind":"current"}}})");
            return;
        case 12:  // the replaced view fails: old news; then the browser process ends
            if (!awaited(!second->replies.empty(), "the second view's answer")) return;
            {
                // Built by hand because fail() fires on the newest view. process_failed compares
                // the number of the view that failed with the current one and ignores this report.
                auto* args = new FailedArgs;
                args->kind = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
                say("process failed: kind 2 on the replaced view 1");
                first->failures->Invoke(first, args);
                args->Release();
            }
            // Reload after this kind also makes a new environment, so a second "environment" line
            // comes before the third view.
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED);
            return;
        case 13:
            if (HWND box = asked("the ended browser's dialog")) {
                answer(box, L"Reload");
                ticks = 0;
                ++phase;
            }
            return;
        case 14:  // the third view, in a new environment
            if (!awaited(view != second && view->scripted && view->source != L"about:blank",
                         "the third view"))
                return;
            fail(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED);
            return;
        case 15:
            if (HWND box = asked("the ended page's dialog")) {
                ticks = 0;
                ++phase;
                // Reported before the answer, since closing the program leaves no later step to do
                // it. The third view is left out: no call was sent to it.
                report(first);
                report(second);
                answer(box, L"Close TOVIK");  // the program ends with the window
            }
            return;
        default:
            return;
    }
}

// Defined after the play because it starts the play's timer. The address is only recorded: nothing
// is loaded, and the play makes the requests.
HRESULT STDMETHODCALLTYPE View::Navigate(LPCWSTR uri) {
    ON_UI();
    say("navigate view " + std::to_string(number) + " " + narrow(uri) +
        (scripted ? " after the script" : " before the script"));
    if (number == 1) say(std::string("store before the page loads: ") + store_made());
    source = uri;
    // The page plays once the program's loop runs again (after the start-up hook).
    if (!playing) SetTimer(nullptr, 0, 10, step);
    // Set once and kept: the views that follow a reload navigate too, but the play goes on from
    // its phase with the timer it already has.
    playing = true;
    return S_OK;
}

// Without a failure to play, the page must start loading within 20 s.
void CALLBACK loading(HWND, UINT, UINT_PTR timer, DWORD) {
    static int looks = 0;
    // Once the play has begun, awaited() keeps the time limits and this timer is no longer needed.
    // Until then 400 looks 50 ms apart make the 20 s.
    if (playing) {
        KillTimer(nullptr, timer);
    } else if (++looks > 400) {
        say("TIMED OUT: the page never started loading");
        ExitProcess(124);
    }
}

// For a failure at start-up: the dialog's texts, then it is closed. No
// dialog within 20 s ends the program, saying so.
void CALLBACK watch(HWND, UINT, UINT_PTR timer, DWORD) {
    static int looks = 0;
    if (HWND box = dialog()) {
        // Stopped before the dialog is answered, so that the same box is not answered a second
        // time while it is closing.
        KillTimer(nullptr, timer);
        answer(box, L"");
    } else if (++looks > 400) {
        say("TIMED OUT: no dialog for the failure \"" + scenario + "\"");
        ExitProcess(124);
    }
}

}  // namespace

extern "C" {

// Reports a version in every scenario, "missing" included: there the runtime is found at this
// point and reported as not found when the environment completes.
__declspec(dllexport) HRESULT STDAPICALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
    *version = copy(L"0.0.0.0 fake");
    return S_OK;
}

__declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR profile, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The first call alone fixes the thread, the scenario and the watching timer. The environment
    // made after the browser process ends comes through here again and must leave the play as it
    // is.
    if (ui_thread == 0) {
        ui_thread = GetCurrentThreadId();
        const char* chosen = std::getenv("TOVIK_FAKE_WEBVIEW");
        scenario = chosen != nullptr ? chosen : "";
        SetTimer(nullptr, 0, 50, scenario.empty() ? loading : watch);
    }
    ON_UI();
    if (handler == nullptr) return E_POINTER;
    say("environment " + std::to_string(++environments) + " profile " +
        narrow(profile != nullptr ? profile : L"(none)"));
    // Where store_made and kept_theme look for the program's files.
    if (profile != nullptr) profile_folder = profile;
    if (scenario == "environment-call") return E_ACCESSDENIED;  // the handler never runs
    // The runtime makes its profile folder, with the folders above it.
    if (profile != nullptr) SHCreateDirectoryExW(nullptr, profile, nullptr);
    // Taken after the early returns, which do not call the handler and so have no reference to
    // give back.
    handler->AddRef();
    later([handler] {
        if (scenario == "environment" || scenario == "missing") {
            handler->Invoke(
                scenario == "missing" ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : E_ACCESSDENIED,
                nullptr);
        } else {
            auto* environment = new Environment;
            handler->Invoke(S_OK, environment);
            // The program's handler has taken its own reference by now if it wants to keep the
            // environment.
            environment->Release();
        }
        handler->Release();
    });
    return S_OK;
}
}
