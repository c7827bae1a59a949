// The window layer's state, shared by its rooms: the window (window.cpp), the
// web view (view.cpp, serve.cpp, menu.cpp), its recovery (recovery.cpp), the
// page's channel (channel.cpp).
// Everything here belongs to the UI thread; only a Settle (channel.hpp) may be
// called from any other.
#pragma once

#include "com.hpp"
#include "instance.hpp"
#include "platform/window.hpp"
#include "theme.hpp"

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tovik::platform {

// Messages posted to the window. Settles one call: lParam is a Reply*.
constexpr UINT settle_message = WM_APP + 1;
// A step of making the web view failed (wParam: 1 when the runtime was not
// found); the dialog shows outside the web view's handler.
constexpr UINT start_failed_message = WM_APP + 2;
// A process of the web view failed (wParam: its kind, lParam: the view's number).
constexpr UINT process_failed_message = WM_APP + 3;

constexpr const char* missing_runtime = "the WebView2 runtime was not found";

// The loader's entry point that makes an environment.
using CreateEnvironment =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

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
    const AppSettings& settings;
    const Hook& hook;
    const Handler& handler;
    std::wstring served{};     // the application origin, answered from memory
    std::wstring origin{};     // the only origin whose page may call commands
    std::wstring start{};      // the first URL loaded
    bool development = false;  // a development build: every tool of the web view stays
    CreateEnvironment create = nullptr;
    HWND window = nullptr;
    Instance* instance = nullptr;  // the lock, given up when the window fails or goes
    com::Ref<ICoreWebView2Environment> environment{};
    com::Ref<ICoreWebView2Controller> controller{};
    com::Ref<ICoreWebView2> view{};
    std::optional<std::string> failure{};
    bool hooked = false;     // the start-up hook ran
    bool asking = false;     // the page-stopped dialog is up
    HWND stopped = nullptr;  // its window, once made
    // A process that ended while the dialog was up for a hang.
    std::optional<COREWEBVIEW2_PROCESS_FAILED_KIND> ended{};
    std::uint64_t probes = 0;  // numbers the scripts that see a hung page answer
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
    // The scheme the web view prefers; AUTO until the page says its theme
    // when the kept one follows the system.
    COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme = COREWEBVIEW2_PREFERRED_COLOR_SCHEME_AUTO;
    bool minimised = false;  // the web view is hidden meanwhile

    // Ends the program with `why`: the window goes, and with it the loop.
    void fail(std::string why) {
        if (!failure) failure = std::move(why);
        if (window != nullptr) DestroyWindow(window);
    }
};

// Scheme and authority of a URL; empty when it has none.
std::wstring origin_of(const std::wstring& url);
// Whether `url` is an http or https address.
bool on_the_web(const std::wstring& url);

// view.cpp: the loader from beside the program, or the missing runtime.
std::expected<CreateEnvironment, std::string> load_web_view();
// Makes the environment, then the web view, then loads the page.
void start_environment(Shell& shell);
// Makes a new web view in the environment there is.
void start_controller(Shell& shell);
// recovery.cpp: the page's process ended or hangs (a view's ProcessFailed, posted).
void process_failed(Shell& shell, COREWEBVIEW2_PROCESS_FAILED_KIND kind, std::uint64_t made);
// The window's and the web view's background in the page's theme.
void paint_theme(Shell& shell, bool dark);
// The web view's preferred colour scheme alone (AUTO: the system's).
void prefer_scheme(Shell& shell, COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme);
// The keyboard goes back to the web view, where it was in the page, while the
// window is the active one and not minimised.
void focus_view(Shell& shell);
// The web view fills the window's client area.
void fit(Shell& shell);
// Runs the start-up hook once; its error ends the program.
void run_hook(Shell& shell);

}  // namespace tovik::platform
