#include "serve.hpp"

#include "utf16.hpp"

#include <shlwapi.h>

#include <string>

namespace tovik::platform {

using utf16::narrow;
using utf16::wide;

HRESULT on_request(Shell& shell, ICoreWebView2WebResourceRequestedEventArgs* args) {
    com::Ref<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri))) return S_OK;
    const std::wstring url = com::take(uri);
    if (origin_of(url) != shell.served) return S_OK;  // left to the web view
    std::wstring rest = url.substr(shell.served.size());
    // The query and the fragment name no other file.
    rest = rest.substr(0, rest.find_first_of(L"?#"));
    std::string path = narrow(rest);
    if (path.empty()) path = "/";
    Response answer = shell.settings.serve(path);
    com::Ref<IStream> body = com::Ref<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(answer.body.data()), static_cast<UINT>(answer.body.size())));
    std::wstring headers = L"Content-Type: " + wide(answer.type);
    for (const auto& [name, value] : answer.headers)
        headers += L"\r\n" + wide(name) + L": " + wide(value);
    com::Ref<ICoreWebView2WebResourceResponse> response;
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

}  // namespace tovik::platform
