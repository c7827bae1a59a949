// The baseline for start-up: a window of the same layer showing an empty page
// from the same origin, its background coloured so that its first frame can be
// told on screen. Prints "loaded <ns since the epoch>" once it has loaded.
#include "platform/folder.hpp"
#include "platform/window.hpp"
#include "settings.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

int main() {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("JSC_useJIT", "false", 0);  // as the program does
    setenv("JSC_numberOfGCMarkers", "1", 0);
    // The program's own settings, with a test identifier for the toolkit.
    tovik::platform::AppSettings settings = tovik::shell::fixed_settings();
    settings.identifier = "app.tovik.bench";
    if (auto folder = tovik::platform::data_folder(tovik::shell::identifier))
        settings.profile = *folder / "webview";
    settings.serve = [](std::string_view) {
        return tovik::platform::Response{
            .status = 200,
            .type = "text/html; charset=utf-8",
            .body = "<!doctype html><title>TOVIK</title><style>html{background:#3a6ea5}</style>",
            .headers = {{"Content-Security-Policy",
                         "default-src 'self'; style-src 'self' 'unsafe-inline'"}}};
    };
    bool reported = false;
    settings.loaded = [&reported] {
        if (reported) return;
        reported = true;
        auto now = std::chrono::system_clock::now().time_since_epoch();
        std::printf("loaded %lld\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
        std::fflush(stdout);
    };
    auto status = tovik::platform::run(
        settings, [] { return std::expected<void, std::string>{}; },
        [](tovik::platform::Call, tovik::platform::Settle) { return false; });
    if (!status) {
        std::cerr << "blank window could not start: " << status.error() << '\n';
        return 101;
    }
    return *status;
}
