// The window layer: one window with a web view, the page served from memory
// under the program's own origin, and the page's command calls. A toolkit
// implements `prepare` and `run`, in the folder CMake chooses: GTK 4 with
// WebKitGTK in gtk/, Win32 with WebView2 in windows/. Both read the page's
// messages with call.hpp and find the data folder as folder.hpp says.
#pragma once

#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::platform {

struct WindowSettings {
    std::string label;  // names the window to command handlers
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

// An answer to one request of the web view for the application origin.
struct Response {
    int status = 200;
    std::string type;  // content type
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Settles one page call: resolves with `json` when `ok`, rejects with it otherwise.
// May be called from any thread, once; the page sees it on the UI thread.
using Settle = std::function<void(bool ok, std::string json)>;

struct Call {
    std::string command;
    boost::json::value args;
    std::string label;  // the calling window
};

// Receives every command call on the UI thread. Returning false declines the
// call; the shell then rejects it as an unknown command (and drops `settle`).
using Handler = std::function<bool(Call call, Settle settle)>;

// Runs on the UI thread once the window exists and is loading the page. An
// error text ends the program.
using Hook = std::function<std::expected<void, std::string>()>;

struct AppSettings {
    std::string identifier;  // application id; also the icon's name
    std::string name;
    std::string version;
    // Where the toolkit finds the icon named `identifier` (GTK: a resource path
    // laid out like the hicolor theme); empty for the toolkit's default.
    std::string icons;
    WindowSettings window;
    // The application origin is <scheme>://<host>/; `serve` answers its requests
    // by path ("/", "/index.html", ...).
    std::string scheme;
    std::string host;
    std::function<Response(std::string_view path)> serve;
    // Loaded instead of the origin's root when not empty (a development server).
    std::string start_url;
    // The web view's own data (local storage, caches); created on demand.
    std::filesystem::path profile;
    // Let a WebDriver take control of the window (test builds only).
    bool automation = false;
    // Test and benchmark builds: called on the UI thread when a page load ends.
    std::function<void()> loaded;
};

// What the toolkit takes from the process's environment alone, set before
// it starts. Call first in main, before any thread starts.
void prepare();

// Builds the shell, opens the window, runs `hook`, then serves calls until the
// window closes. Gives the exit status, or a description of why the shell could
// not be built or the hook failed.
std::expected<int, std::string> run(const AppSettings& settings, const Hook& hook,
                                    const Handler& handler);

}  // namespace tovik::platform
