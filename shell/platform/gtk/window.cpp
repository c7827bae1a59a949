// The window layer on GTK 4 and WebKitGTK 6.0. The page's calls (bridge.js)
// are POST requests to the application origin, answered by the handler of its
// scheme: no JavaScriptCore in this process (a script message and its reply
// would start one, about 5 MiB). Every function GLib calls runs through the
// boundary (boundary.hpp).
#include "platform/window.hpp"
#include "platform/boundary.hpp"
#include "platform/call.hpp"
#include "platform/caller.hpp"
#include "platform/folder.hpp"
#include "platform/gtk/menu.hpp"

#include "bridge_script.hpp"  // generated from bridge.js

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

extern "C" void tovik_icons_register_resource(void);  // compiled from icons/

namespace tovik::platform {
namespace {

// Origin of a URI as scheme://host[:port], or empty when it has none.
std::string origin_of(const char* uri) {
    if (uri == nullptr) return {};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return {};
    std::string origin;
    if (const char* host = g_uri_get_host(parsed)) {
        origin = std::string(g_uri_get_scheme(parsed)) + "://" + host;
        if (g_uri_get_port(parsed) != -1) origin += ":" + std::to_string(g_uri_get_port(parsed));
    }
    g_uri_unref(parsed);
    return origin;
}

struct Shell {
    const AppSettings& settings;
    const Hook& hook;
    const Handler& handler;
    std::string start;   // the first URL loaded
    std::string origin;  // the only origin whose page may call commands
    std::string root;    // the application origin, scheme://host
    WebKitWebContext* context = nullptr;
    WebKitNetworkSession* session = nullptr;
    WebKitUserContentManager* content = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    guint trim = 0;                         // the pending trim of the heap, or 0
    guint icon = 0;                         // the pending setting of the window's icon, or 0
    std::filesystem::path theme_file = {};  // the page's next theme, kept; empty without a profile
    std::optional<Theme> kept_theme = std::nullopt;  // what theme_file holds
    std::optional<std::string> failure = std::nullopt;
};

// Answers `request` with `body`, of content type `type`.
void respond(WebKitURISchemeRequest* request, int status, const std::string& type,
             const std::string& body,
             const std::vector<std::pair<std::string, std::string>>& extra) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    for (const auto& [name, field] : extra)
        soup_message_headers_append(headers, name.c_str(), field.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// One page call waiting for its answer. The request is a GObject of the UI
// thread, so it is only touched (and released) there.
struct Pending {
    WebKitURISchemeRequest* request;
    // Who may read the answer: the application's origin, or anyone for the
    // refusal a page from elsewhere gets.
    std::string reader;
    std::atomic<bool> settled = false;

    Pending(WebKitURISchemeRequest* r, std::string allowed)
        : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), reader(std::move(allowed)) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                return guarded("releasing a page request", [&] {
                    g_object_unref(data);
                    return G_SOURCE_REMOVE;
                });
            },
            request, nullptr);
    }
};

struct Answer {
    std::shared_ptr<Pending> pending;
    std::string envelope;
};

Settle settle_for(WebKitURISchemeRequest* request, std::string reader) {
    auto pending = std::make_shared<Pending>(request, std::move(reader));
    return [pending](bool ok, std::string json) {
        if (pending->settled.exchange(true)) return;
        std::string envelope = reply({}, ok, json);
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                return guarded("answering a page call", [&] {
                    auto* answer = static_cast<Answer*>(data);
                    respond(answer->pending->request, 200, "application/json; charset=utf-8",
                            answer->envelope,
                            {{"Access-Control-Allow-Origin", answer->pending->reader},
                             {"Cache-Control", "no-store"}});
                    return G_SOURCE_REMOVE;
                });
            },
            new Answer{pending, std::move(envelope)},
            [](gpointer data) {
                guarded("releasing a page call's answer",
                        [&] { delete static_cast<Answer*>(data); });
            });
    };
}

// The whole body of a request, or nothing when it cannot be read or runs past
// the message budget (it is not read further).
std::optional<std::string> body_of(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return std::string();
    std::string body;
    char buffer[16384];
    gssize got = 0;
    while (body.size() <= message_budget &&
           (got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0)
        body.append(buffer, static_cast<std::size_t>(got));
    g_object_unref(stream);
    if (got < 0 || body.size() > message_budget) return std::nullopt;
    return body;
}

// The page shows the dark theme or the light one: the window's own parts (the
// select's list, validation bubbles, scroll bars) follow, and so does WebKit's
// colour scheme for the page's form controls.
// Setting the preference to what it already is would still tell every widget,
// the view too.
void follow_theme(bool dark) {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return;
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if ((now != FALSE) != dark)
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

// The theme the page starts with next time, as its last notice said: "light",
// "dark" or "system" in a file of the profile. The window takes it before the
// view exists, so that the page is styled in its colour scheme once; a change
// of scheme after it has been drawn restyles and repaints the whole page (in
// the dark theme, about 1.7 MiB more that the web process keeps).
std::optional<Theme> read_kept_theme(const std::filesystem::path& file) {
    if (file.empty()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    char text[8] = {};
    in.read(text, sizeof text);
    return theme_named(std::string_view(text, static_cast<std::size_t>(in.gcount())));
}

// Replaces the file whole (a new file renamed over it) or leaves it as it was;
// the next start only paints later when it fails.
void keep_theme(Shell& shell, Theme next) {
    if (shell.theme_file.empty() || shell.kept_theme == next) return;
    const std::string_view word = theme_name(next);
    if (g_file_set_contents_full(shell.theme_file.c_str(), word.data(),
                                 static_cast<gssize>(word.size()), G_FILE_SET_CONTENTS_CONSISTENT,
                                 0600, nullptr))
        shell.kept_theme = next;
}

// A page call: a POST to the application origin, from the bridge script.
void on_call(Shell* shell, WebKitURISchemeRequest* request) {
    // Only the application's own page may call: a page from elsewhere that the
    // window might show gets only this refusal. A request from another origin
    // says which (WebKit names none on a same-origin one).
    const char* sender =
        soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "Origin");
    if (shell->view == nullptr || webkit_uri_scheme_request_get_web_view(request) != shell->view ||
        !accepts_call(shell->origin, shell->root, origin_of(webkit_web_view_get_uri(shell->view)),
                      sender != nullptr ? std::optional<std::string_view>(sender) : std::nullopt)) {
        settle_for(request, "*")(false,
                                 json_text("calls are accepted only from the application's page"));
        return;
    }
    const Settle settle = settle_for(request, shell->origin);
    answered("a page call", settle, [&] {
        std::string body = body_of(request).value_or(std::string());
        // The bridge's theme notice.
        if (auto message = read_message(body); message && is_theme_notice(*message)) {
            const auto notice = read_theme(*message);
            if (notice) {
                follow_theme(notice->shown == Theme::dark);
                keep_theme(*shell, notice->next);
            }
            settle(notice.has_value(), notice ? "null" : json_text("unknown theme"));
            return;
        }
        auto envelope = read_envelope(body, shell->settings.window.label);
        dispatch(shell->handler, std::move(envelope.call), settle);
    });
}

void serve_request(Shell* shell, WebKitURISchemeRequest* request) {
    if (origin_of(webkit_uri_scheme_request_get_uri(request)) != shell->root) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such host");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    if (g_strcmp0(webkit_uri_scheme_request_get_http_method(request), "POST") == 0) {
        on_call(shell, request);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    Response answer = shell->settings.serve(path != nullptr && *path != '\0' ? path : "/");
    respond(request, answer.status, answer.type, answer.body, answer.headers);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded("a request of the web view",
            [&] { serve_request(static_cast<Shell*>(data), request); });
}

// GTK's renderer frees what it drew a frame with (under software GL a texture
// the size of the window, several while the page is drawn), but glibc keeps
// those pages: once the window has been still for a second, they go back.
void on_painted(GdkFrameClock*, gpointer data) {
    guarded("the painted window", [&] {
        auto* shell = static_cast<Shell*>(data);
        if (shell->trim != 0) g_source_remove(shell->trim);
        shell->trim = g_timeout_add(
            1000,
            [](gpointer data) -> gboolean {
                return guarded("trimming the heap", [&] {
                    static_cast<Shell*>(data)->trim = 0;
                    malloc_trim(0);
                    return G_SOURCE_REMOVE;
                });
            },
            shell);
    });
}

void on_realized(GtkWidget* window, gpointer data) {
    guarded("the realized window", [&] {
        g_signal_connect(gtk_widget_get_frame_clock(window), "after-paint", G_CALLBACK(on_painted),
                         data);
    });
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    guarded("a load of the page", [&] {
        auto* shell = static_cast<Shell*>(data);
        if (event == WEBKIT_LOAD_FINISHED && shell->settings.loaded) shell->settings.loaded();
    });
}

// The view asks to close (a WebDriver closing the window, or window.close()).
void on_close(WebKitWebView*, gpointer data) {
    guarded("closing the view", [&] {
        auto* shell = static_cast<Shell*>(data);
        if (shell->window != nullptr) gtk_window_destroy(shell->window);
        shell->window = nullptr;
        shell->view = nullptr;
    });
}

// The web view is the window's only focus. WebKit hands it to the window when
// Tab leaves the page's last control (or Shift+Tab its first), and GTK then
// moves it to a child of the view that takes the keys and shows nothing; it
// goes back to the view at once (the page's bridge moves it on to the control
// at the other end).
void on_focus_moved(GtkWindow* window, GParamSpec*, gpointer data) {
    guarded("the window's focus", [&] {
        auto* shell = static_cast<Shell*>(data);
        if (shell->view == nullptr || shell->window != window) return;
        // A pop-up of the view (a select's list, a menu) keeps the focus it takes.
        GtkWidget* focus = gtk_window_get_focus(window);
        if (focus == GTK_WIDGET(shell->view)) return;
        if (focus != nullptr && gtk_widget_get_native(focus) != GTK_NATIVE(window)) return;
        gtk_widget_grab_focus(GTK_WIDGET(shell->view));
    });
}

// The window is gone however it was closed: nothing may reach it any more.
void on_destroyed(GtkWidget*, gpointer data) {
    guarded("the destroyed window", [&] {
        auto* shell = static_cast<Shell*>(data);
        shell->window = nullptr;
        shell->view = nullptr;
    });
}

// The shipped program's menu edits text, no more: going back, forward or
// reloading would leave or restart the program's one page. The development
// build keeps WebKit's whole menu, the inspector included.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*,
                         gpointer data) {
    return guarded("the context menu", [&]() -> gboolean {
        if (!static_cast<Shell*>(data)->settings.start_url.empty()) return FALSE;
        return keep_editing_items(menu) ? FALSE : TRUE;  // TRUE: no menu at all
    });
}

// Ctrl+Q and Ctrl+W close the window, as in GNOME's programs; caught before
// the page sees the keys.
void add_closing_keys(GtkWindow* window) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    for (guint key : {GDK_KEY_q, GDK_KEY_w})
        gtk_shortcut_controller_add_shortcut(
            GTK_SHORTCUT_CONTROLLER(keys),
            gtk_shortcut_new(gtk_keyval_trigger_new(key, GDK_CONTROL_MASK),
                             gtk_named_action_new("window.close")));
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

gboolean take_key(GtkWidget*, GVariant*, gpointer) {
    return TRUE;
}

// WebKit passes keys through a hidden text view of its own, and there the Menu
// key opens that view's editing menu in the window's corner: its items edit
// nothing in the page, and it holds the keyboard until dismissed. So the key
// stops here; the pointer's menu (on_context_menu) is WebKit's own and stays.
void drop_menu_key(GtkWindow* window) {
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Menu, GdkModifierType(0)),
                         gtk_callback_action_new(take_key, nullptr, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

WebKitWebView* on_create_for_automation(WebKitAutomationSession*, gpointer data) {
    return guarded("the automation's view", [&] { return static_cast<Shell*>(data)->view; });
}

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    guarded("an automation session", [&] {
        auto* shell = static_cast<Shell*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, shell->settings.name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(shell->settings.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_for_automation), shell);
    });
}

// The web processes run in a sandbox that binds folders below the user's data,
// cache and configuration folders. One of those that runs through a file keeps
// them from starting at all, and WebKit then aborts the program: say which.
std::optional<std::string> sandbox_blocker() {
    const std::pair<const char*, const char*> bases[] = {
        {"user data folder", g_get_user_data_dir()},
        {"user cache folder", g_get_user_cache_dir()},
        {"user configuration folder", g_get_user_config_dir()},
    };
    for (const auto& [what, base] : bases)
        if (base != nullptr && !usable(base))
            return std::string("the web view cannot start: the ") + what + " " + base +
                   " is not a folder";
    return std::nullopt;
}

gboolean set_icon(gpointer data) {
    return guarded("setting the window's icon", [&] {
        auto* shell = static_cast<Shell*>(data);
        shell->icon = 0;
        if (shell->window == nullptr) return G_SOURCE_REMOVE;
        if (!shell->settings.icons.empty())
            gtk_icon_theme_add_resource_path(
                gtk_icon_theme_get_for_display(gdk_display_get_default()),
                shell->settings.icons.c_str());
        gtk_window_set_icon_name(shell->window, shell->settings.identifier.c_str());
        return G_SOURCE_REMOVE;
    });
}

void activate(Shell* shell, GtkApplication* app) {
    const AppSettings& settings = shell->settings;
    const WindowSettings& config = settings.window;

    // A second start of the program, handed over on the session bus: it shows
    // the window already open instead of another on the same store.
    if (shell->context != nullptr || shell->failure) {
        if (shell->window != nullptr) gtk_window_present(shell->window);
        return;
    }

    if (auto blocked = sandbox_blocker()) {
        // The hook's own error is the more precise one (a data folder below a
        // file cannot be made), so it goes first; no window is ever shown.
        auto ready = shell->hook();
        shell->failure = ready ? *blocked : ready.error();
        return;
    }

    if (!settings.profile.empty() && usable(settings.profile)) {
        shell->theme_file = settings.profile / "window-theme";
        shell->kept_theme = read_kept_theme(shell->theme_file);
        if (shell->kept_theme && *shell->kept_theme != Theme::system)
            follow_theme(*shell->kept_theme == Theme::dark);
    }
    shell->context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(shell->context);
    webkit_web_context_register_uri_scheme(shell->context, settings.scheme.c_str(), on_request,
                                           shell, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, settings.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings.scheme.c_str());
    if (settings.automation) {
        webkit_web_context_set_automation_allowed(shell->context, TRUE);
        g_signal_connect(shell->context, "automation-started", G_CALLBACK(on_automation), shell);
    }

    if (settings.profile.empty() || !usable(settings.profile)) {
        shell->session = webkit_network_session_new_ephemeral();
    } else {
        std::string data_dir = (settings.profile / "data").string();
        // A cache is not the user's data: it goes where XDG puts caches.
        std::string cache_dir =
            (std::filesystem::path(g_get_user_cache_dir()) / settings.identifier).string();
        shell->session = webkit_network_session_new(data_dir.c_str(), cache_dir.c_str());
    }

    shell->content = webkit_user_content_manager_new();
    // bridge.js is a function of the root URL, called in a block of its own
    // so that its name stays out of the page's globals.
    std::string source = "{\nconst bridge = " + std::string(bridge_script) + "\nbridge(" +
                         json_text(shell->root + "/") + ");\n}\n";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(shell->content, script);
    webkit_user_script_unref(script);

    shell->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell->context, "network-session",
                     shell->session, "user-content-manager", shell->content,
                     "is-controlled-by-automation", settings.automation ? TRUE : FALSE, nullptr));
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load), shell);
    g_signal_connect(shell->view, "close", G_CALLBACK(on_close), shell);
    g_signal_connect(shell->view, "context-menu", G_CALLBACK(on_context_menu), shell);
    if (!settings.start_url.empty())
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(shell->view),
                                                    TRUE);
    gtk_widget_set_size_request(GTK_WIDGET(shell->view), config.min_width, config.min_height);

    shell->window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(shell->window, config.title.c_str());
    // GTK keeps the default size within the monitor's work area (a smaller
    // screen gets a smaller window); the view's size request, the minimum, stays.
    gtk_window_set_default_size(shell->window, config.width, config.height);
    gtk_window_set_child(shell->window, GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "realize", G_CALLBACK(on_realized), shell);
    g_signal_connect(shell->window, "destroy", G_CALLBACK(on_destroyed), shell);
    g_signal_connect(shell->window, "notify::focus-widget", G_CALLBACK(on_focus_moved), shell);
    add_closing_keys(shell->window);
    drop_menu_key(shell->window);
    gtk_window_present(shell->window);
    // The icon's sizes are read and decoded while the web process starts, not
    // before the window's first frame (10 to 30 ms at start-up).
    shell->icon = g_idle_add_full(G_PRIORITY_LOW, set_icon, shell, nullptr);
    gtk_widget_grab_focus(GTK_WIDGET(shell->view));
    webkit_web_view_load_uri(shell->view, shell->start.c_str());

    if (auto ready = shell->hook(); !ready) {
        shell->failure = ready.error();
        gtk_window_destroy(shell->window);
        shell->window = nullptr;
        shell->view = nullptr;
        return;
    }
}

void on_activate(GtkApplication* app, gpointer data) {
    guarded("starting the window", [&] { activate(static_cast<Shell*>(data), app); });
}

}  // namespace

void prepare() {
    // WebKitGTK paints a blank window on some GPU stacks with its DMA-BUF renderer.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // JavaScriptCore without its JIT compilers: the page is small, and the web
    // process then holds about 16 MiB less after start-up, with no start-up cost
    // we could measure (and no generated code to attack).
    setenv("JSC_useJIT", "false", 0);
    // One thread marks the page's small heap: the first collection, right after
    // start-up, otherwise starts a helper thread per core, each keeping its own
    // stack and allocation caches (0.3 MiB of private memory, measured).
    setenv("JSC_numberOfGCMarkers", "1", 0);
    tovik_icons_register_resource();
}

std::expected<int, std::string> run(const AppSettings& settings, const Hook& hook,
                                    const Handler& handler) {
    if (!gtk_init_check()) return std::unexpected(std::string("no display is available"));

    std::string root = settings.scheme + "://" + settings.host;
    std::string start = settings.start_url.empty() ? root + "/" : settings.start_url;
    std::string origin = settings.start_url.empty() ? root : origin_of(settings.start_url.c_str());
    Shell shell{settings, hook, handler, start, origin, root};

    // One program per user: a second start hands over to the first on the
    // session bus and ends with 0. Without a bus each start stands alone.
    GtkApplication* app =
        gtk_application_new(settings.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &shell);
    // The program takes no arguments; a WebDriver's own stay out of GApplication.
    int status = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    if (shell.trim != 0) g_source_remove(shell.trim);
    if (shell.icon != 0) g_source_remove(shell.icon);
    if (shell.content != nullptr) g_object_unref(shell.content);
    if (shell.session != nullptr) g_object_unref(shell.session);
    if (shell.context != nullptr) g_object_unref(shell.context);
    if (shell.failure) return std::unexpected(*shell.failure);
    return status;
}

}  // namespace tovik::platform
