// TOVIK, the desktop program: one window showing the embedded page, whose
// `workspace` calls run on the local store.
#include "arguments.hpp"
#include "bridge.hpp"
#include "platform/folder.hpp"
#include "platform/window.hpp"
#include "settings.hpp"
#include "startup.hpp"
#include "tovik/assets.hpp"
#include "tovik/auth.hpp"
#include "tovik/core.hpp"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace tovik;

platform::AppSettings settings() {
    platform::AppSettings s = shell::fixed_settings();
    s.icons = "/app/tovik/desktop/icons";
    // The build's variant, which CMake gives each program (tovik_variant).
    s.start_url = shell::development_start(TOVIK_START_URL, std::getenv("TOVIK_DEV_SERVER"));
    s.automation = TOVIK_AUTOMATION;
    // The bridge's calls travel to the origin itself (a POST on WebKitGTK, a
    // web message on WebView2), so the page connects to nothing beyond it.
    s.serve = [policy = assets::policy()](std::string_view path) {
        const assets::Asset& asset = assets::resolve(path);
        platform::Response response;
        auto body = assets::decompress(asset);
        if (!body) {
            response.status = 500;
            response.type = "text/plain; charset=utf-8";
            response.body = "damaged asset";
            return response;
        }
        response.type = std::string(asset.type);
        response.body = std::move(*body);
        if (response.type.starts_with("text/html"))
            response.headers.emplace_back("Content-Security-Policy", policy);
        return response;
    };
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything needs a display.
    if (auto answer = shell::standard_answer({argv + 1, argv + argc})) {
        std::fputs(answer->c_str(), stdout);
        return 0;
    }
    shell::ignore_unusable_locations();
    platform::prepare();

    asio::thread_pool runtime(4);
    shell::Bridge bridge(runtime.get_executor());
    platform::AppSettings config = settings();

    // The folder is private before anything (the web view's profile too) is
    // made in it.
    auto folder = platform::data_folder(shell::identifier);
    if (folder) {
        if (auto made = shell::make_private(*folder); !made) return shell::failed(made.error());
        config.profile = *folder / "webview";
    }

    auto hook = [&] { return shell::open_store(folder, runtime, bridge); };

    auto handler = [&](platform::Call call, platform::Settle settle) {
        return bridge.handle(call.command, std::move(call.args), std::move(call.label),
                             std::move(settle));
    };

    auto status = platform::run(config, hook, handler);
    // A sign-in still computing posts its answer to the runtime as it ends.
    runtime.stop();
    runtime.join();
    tovik::auth::settle(std::chrono::seconds(10));
    if (!status) return shell::failed(status.error());
    return *status;
}
