#include "instance.hpp"

#include <sddl.h>

#include <vector>

namespace tovik::platform {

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

Instance::Instance(const std::wstring& name) {
    handle_ = CreateMutexW(nullptr, FALSE, name.c_str());
    running_ = handle_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

Instance::~Instance() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

}  // namespace tovik::platform
