#include "channel.hpp"

#include "platform/boundary.hpp"
#include "platform/call.hpp"
#include "utf16.hpp"

#include <atomic>
#include <cwctype>
#include <memory>
#include <utility>

namespace tovik::platform {

using utf16::narrow;
using utf16::wide;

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

namespace {

// Gives a reply to the page, on the UI thread, only while the view shows the
// application's own document.
void deliver(Shell& shell, const std::wstring& json) {
    if (!shell.view) return;
    LPWSTR source = nullptr;
    if (FAILED(shell.view->get_Source(&source))) return;
    if (origin_of(com::take(source)) != shell.origin) return;
    // Fails only when the view's process is gone, and ProcessFailed follows.
    shell.view->PostWebMessageAsJson(json.c_str());
}

std::wstring refusal(const std::string& id, const std::string& why) {
    return wide(reply(id, false, json_text(why)));
}

}  // namespace

Settle settle_for(HWND window, std::uint64_t document, std::uint64_t call, std::string id) {
    auto settled = std::make_shared<std::atomic<bool>>(false);
    return [window, document, call, id = std::move(id), settled](bool ok, std::string json) {
        if (settled->exchange(true)) return;
        auto* text = new Reply{document, call, wide(reply(id, ok, json))};
        // A window that is gone has nobody left to answer.
        if (!PostMessageW(window, settle_message, 0, reinterpret_cast<LPARAM>(text))) delete text;
    };
}

void retire_document(Shell& shell, const char* why) {
    const auto waiting = std::exchange(shell.waiting, {});
    if (why != nullptr)
        for (const auto& [call, entry] : waiting) deliver(shell, refusal(entry.id, why));
    ++shell.document;
}

HRESULT on_message(Shell& shell, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return S_OK;
    const std::wstring page = com::take(source);
    // Only the application's own page may call; a page from elsewhere gets
    // nothing, not even a refusal.
    if (origin_of(page) != shell.origin) return S_OK;
    LPWSTR json = nullptr;
    if (FAILED(args->get_WebMessageAsJson(&json))) return S_OK;
    auto message = read_message(narrow(com::take(json)));
    if (!message) return S_OK;
    if (is_theme_notice(*message)) {
        // The page shows this theme: the window's background follows it now,
        // and the next start paints what the page will start with.
        if (auto notice = read_theme(*message)) {
            store_theme(shell.theme_file, notice->next);
            const bool dark = notice->shown == Theme::dark;
            paint_theme(shell, dark);
            prefer_scheme(shell, dark ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                                      : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT);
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

void settled(Shell& shell, const Reply& reply) {
    if (reply.document != shell.document) return;      // its page is gone
    if (shell.waiting.erase(reply.call) == 0) return;  // refused meanwhile
    deliver(shell, reply.json);
}

}  // namespace tovik::platform
