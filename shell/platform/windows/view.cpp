// The web view: made from its environment, configured, its events handled
// (requests to serve.cpp), navigation kept home, the shipped menu trimmed
// (menu.cpp). UI thread only.
#include "channel.hpp"
#include "menu.hpp"
#include "serve.hpp"
#include "shell.hpp"
#include "utf16.hpp"

#include "bridge_script.hpp"  // generated from bridge.js

#include <shellapi.h>

#include <functional>
#include <string_view>
#include <utility>

namespace tovik::platform {
namespace {

using utf16::narrow;
using utf16::wide;

// The loader, loaded from beside the program only, and its other entry point.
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

// Whether a failure of a step can mean that the runtime is missing: only the
// environment's creation finds the runtime; "file not found" from any other
// step is that step's own failure.
enum class Finds { runtime, nothing };

// Start-up of the web view failed at `step`: the window says so, then the program ends.
void start_failed(Shell& shell, const std::string& step, HRESULT hr, Finds finds) {
    if (shell.failure) return;
    const bool missing = finds == Finds::runtime && hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    shell.failure = missing ? std::string(missing_runtime) : step + " (" + com::hresult(hr) + ")";
    if (shell.window == nullptr || !PostMessageW(shell.window, start_failed_message, missing, 0))
        shell.fail(*shell.failure);
}

// A completion's result: its own failure, or E_POINTER when it succeeded
// without giving what it makes.
HRESULT gave(HRESULT hr, const void* made) {
    return FAILED(hr) ? hr : made ? S_OK : E_POINTER;
}

// Whether `hr` succeeded; else start-up fails at `step`.
bool checked(Shell& shell, HRESULT hr, const char* step, Finds finds = Finds::nothing) {
    if (SUCCEEDED(hr)) return true;
    start_failed(shell, step, hr, finds);
    return false;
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

// The settings of a new view, each a step of its start-up.
bool configure(Shell& shell, ICoreWebView2* view) {
    com::Ref<ICoreWebView2Settings> settings;
    const char* step = "the web view's settings failed";
    if (!checked(shell, view->get_Settings(settings.put()), step) ||
        !checked(shell, settings ? S_OK : E_POINTER, step))
        return false;
    const std::function<HRESULT()> steps[] = {
        // The bridge is the message channel alone.
        [&] { return settings->put_AreHostObjectsAllowed(FALSE); },
        [&] { return settings->put_IsWebMessageEnabled(TRUE); },
        [&] { return settings->put_IsScriptEnabled(TRUE); },
        // Developer tools only where the page is developed, as on Linux.
        [&] { return settings->put_AreDevToolsEnabled(shell.development ? TRUE : FALSE); },
        // The shipped program is no browser: no status bar with link targets,
        // and none of the browser's keys (reload, print, find, zoom, history);
        // the editing keys stay.
        [&] { return settings->put_IsStatusBarEnabled(shell.development ? TRUE : FALSE); },
        [&] {
            auto keys = settings.as<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3);
            // A runtime too old for the setting has no way to turn them off.
            if (!keys) return S_OK;
            return keys->put_AreBrowserAcceleratorKeysEnabled(shell.development ? TRUE : FALSE);
        },
    };
    for (const auto& put : steps)
        if (!checked(shell, put(), step)) return false;
    return true;
}

// The view's events, each registration a step of its start-up.
bool handle_events(Shell& shell, ICoreWebView2* view) {
    EventRegistrationToken token;
    const std::uint64_t made = shell.views;
    const std::function<HRESULT()> registrations[] = {
        [&] {
            return view->AddWebResourceRequestedFilter((shell.served + L"/*").c_str(),
                                                       COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        },
        [&] {
            return view->add_WebResourceRequested(
                TOVIK_CALLBACK(
                    ICoreWebView2WebResourceRequestedEventHandler,
                    [&shell](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                        return on_request(shell, args);
                    })
                    .get(),
                &token);
        },
        [&] {
            return view->add_WebMessageReceived(
                TOVIK_CALLBACK(
                    ICoreWebView2WebMessageReceivedEventHandler,
                    [&shell](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                        return on_message(shell, args);
                    })
                    .get(),
                &token);
        },
        // No permission for the page, and no second window.
        [&] {
            return view->add_PermissionRequested(
                TOVIK_CALLBACK(ICoreWebView2PermissionRequestedEventHandler,
                               [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
                                   return args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                               })
                    .get(),
                &token);
        },
        [&] {
            return view->add_NewWindowRequested(
                TOVIK_CALLBACK(
                    ICoreWebView2NewWindowRequestedEventHandler,
                    [&shell](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                        LPWSTR uri = nullptr;
                        if (SUCCEEDED(args->get_Uri(&uri))) open_outside(shell, com::take(uri));
                        return args->put_Handled(TRUE);
                    })
                    .get(),
                &token);
        },
        [&] {
            return view->add_NavigationStarting(
                TOVIK_CALLBACK(
                    ICoreWebView2NavigationStartingEventHandler,
                    [&shell](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                        LPWSTR uri = nullptr;
                        std::wstring url;
                        if (SUCCEEDED(args->get_Uri(&uri))) url = com::take(uri);
                        return on_navigation(shell, url) ? args->put_Cancel(TRUE) : S_OK;
                    })
                    .get(),
                &token);
        },
        [&] {
            return view->add_ProcessFailed(
                TOVIK_CALLBACK(
                    ICoreWebView2ProcessFailedEventHandler,
                    [&shell, made](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                        COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                        if (FAILED(args->get_ProcessFailedKind(&kind)))
                            kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                        // The others restart on their own, or end a frame the page has none of.
                        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED ||
                            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
                            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
                            PostMessageW(shell.window, process_failed_message,
                                         static_cast<WPARAM>(kind), static_cast<LPARAM>(made));
                        return S_OK;
                    })
                    .get(),
                &token);
        },
        [&] {
            return view->add_WindowCloseRequested(
                TOVIK_CALLBACK(ICoreWebView2WindowCloseRequestedEventHandler,
                               [&shell](ICoreWebView2*, IUnknown*) {
                                   if (shell.window != nullptr) DestroyWindow(shell.window);
                                   return S_OK;
                               })
                    .get(),
                &token);
        },
        [&] {
            return view->add_NavigationCompleted(
                TOVIK_CALLBACK(
                    ICoreWebView2NavigationCompletedEventHandler,
                    [&shell](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                        if (shell.settings.loaded) shell.settings.loaded();
                        return S_OK;
                    })
                    .get(),
                &token);
        },
    };
    for (const auto& add : registrations)
        if (!checked(shell, add(), "the web view's events could not be handled")) return false;
    return true;
}

// The keyboard stays in the page. Tab past its last stop (Shift+Tab before its
// first) would leave the web view for the window, which has no other control
// to take it; it goes round to the stop at the other end instead, as in a
// browser's tab.
bool keep_keyboard(Shell& shell, ICoreWebView2Controller* controller) {
    EventRegistrationToken token;
    return checked(shell,
                   controller->add_MoveFocusRequested(
                       TOVIK_CALLBACK(ICoreWebView2MoveFocusRequestedEventHandler,
                                      [](ICoreWebView2Controller* sender,
                                         ICoreWebView2MoveFocusRequestedEventArgs* args) {
                                          COREWEBVIEW2_MOVE_FOCUS_REASON reason{};
                                          if (FAILED(args->get_Reason(&reason)) ||
                                              (reason != COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT &&
                                               reason != COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS))
                                              return S_OK;
                                          // NEXT lands on the first stop, PREVIOUS on the last.
                                          if (FAILED(sender->MoveFocus(reason))) return S_OK;
                                          return args->put_Handled(TRUE);
                                      })
                           .get(),
                       &token),
                   "the web view's events could not be handled");
}

// The shipped menu keeps editing and drops navigation and inspection; a
// runtime too old to edit the menu shows none.
bool trim_menu(Shell& shell, ICoreWebView2* view) {
    if (shell.development) return true;
    auto menus = com::Ref<ICoreWebView2>::share(view).as<ICoreWebView2_11>(IID_ICoreWebView2_11);
    if (!menus) {
        com::Ref<ICoreWebView2Settings> settings;
        return checked(shell, view->get_Settings(settings.put()),
                       "the web view's settings failed") &&
               checked(shell, settings ? S_OK : E_POINTER, "the web view's settings failed") &&
               checked(shell, settings->put_AreDefaultContextMenusEnabled(FALSE),
                       "the web view's settings failed");
    }
    EventRegistrationToken token;
    return checked(
        shell,
        menus->add_ContextMenuRequested(
            TOVIK_CALLBACK(ICoreWebView2ContextMenuRequestedEventHandler,
                           [](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                               com::Ref<ICoreWebView2ContextMenuItemCollection> items;
                               if (SUCCEEDED(args->get_MenuItems(items.put())) && items)
                                   edit_menu(items.get());
                               return S_OK;
                           })
                .get(),
            &token),
        "the web view's events could not be handled");
}

HRESULT on_controller(Shell& shell, HRESULT hr, ICoreWebView2Controller* created) {
    if (shell.window == nullptr) return S_OK;  // closed meanwhile
    if (!checked(shell, gave(hr, created), "the web view could not be created")) return S_OK;
    shell.controller = com::Ref<ICoreWebView2Controller>::share(created);
    ++shell.views;
    com::Ref<ICoreWebView2> view;
    if (!checked(shell, shell.controller->get_CoreWebView2(view.put()),
                 "the web view could not be reached") ||
        !checked(shell, view ? S_OK : E_POINTER, "the web view could not be reached"))
        return S_OK;
    shell.view = view;
    if (!configure(shell, view.get()) || !handle_events(shell, view.get()) ||
        !trim_menu(shell, view.get()) || !keep_keyboard(shell, created))
        return S_OK;

    paint_theme(shell, shell.colour == dark_background);
    // Before the page says its theme: the kept one, or the system's when it follows that.
    prefer_scheme(shell, shell.scheme);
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

HRESULT on_environment(Shell& shell, HRESULT hr, ICoreWebView2Environment* created) {
    if (shell.window == nullptr) return S_OK;
    if (!checked(shell, gave(hr, created), "the web view could not be started", Finds::runtime))
        return S_OK;
    shell.environment = com::Ref<ICoreWebView2Environment>::share(created);
    start_controller(shell);
    return S_OK;
}

}  // namespace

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

void paint_theme(Shell& shell, bool dark) {
    shell.colour = dark ? dark_background : light_background;
    HBRUSH brush = CreateSolidBrush(shell.colour);
    if (brush != nullptr) {
        if (shell.background != nullptr) DeleteObject(shell.background);
        shell.background = brush;
    }
    if (shell.window != nullptr) InvalidateRect(shell.window, nullptr, TRUE);
    com::Ref<ICoreWebView2Controller2> controller;
    if (shell.controller &&
        SUCCEEDED(shell.controller->QueryInterface(IID_ICoreWebView2Controller2,
                                                   reinterpret_cast<void**>(controller.put()))) &&
        controller) {
        const COREWEBVIEW2_COLOR colour{255, GetRValue(shell.colour), GetGValue(shell.colour),
                                        GetBValue(shell.colour)};
        controller->put_DefaultBackgroundColor(colour);
    }
}

void prefer_scheme(Shell& shell, COREWEBVIEW2_PREFERRED_COLOR_SCHEME scheme) {
    shell.scheme = scheme;
    // The profile's scheme colours the web view's own parts (the select's
    // list, validation bubbles, scroll bars) and the page's media query.
    auto view = shell.view.as<ICoreWebView2_13>(IID_ICoreWebView2_13);
    com::Ref<ICoreWebView2Profile> profile;
    if (view && SUCCEEDED(view->get_Profile(profile.put())) && profile)
        profile->put_PreferredColorScheme(scheme);
}

void focus_view(Shell& shell) {
    // Not while minimised (the view is hidden), nor while another window, a
    // dialog of ours included, is the one in front.
    if (!shell.controller || shell.minimised || GetActiveWindow() != shell.window) return;
    shell.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void fit(Shell& shell) {
    if (!shell.controller) return;
    RECT bounds;
    if (GetClientRect(shell.window, &bounds)) shell.controller->put_Bounds(bounds);
}

void run_hook(Shell& shell) {
    if (shell.hooked) return;
    shell.hooked = true;
    if (auto ready = shell.hook(); !ready) shell.fail(ready.error());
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
            "the web view could not be started", Finds::runtime);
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

}  // namespace tovik::platform
