#include "instance.hpp"

#include <sddl.h>

#include <vector>

namespace tovik::platform {
namespace {

// The user of `token`, as its TOKEN_USER buffer; empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

std::vector<BYTE> process_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    auto user = token_user(token);
    CloseHandle(token);
    return user;
}

PSID sid_of(std::vector<BYTE>& user) {
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Whether the program that made `window` runs as this user.
bool ours(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    HANDLE other = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (other == nullptr) return false;  // not even its user can be read: not ours
    auto theirs = process_user(other);
    CloseHandle(other);
    auto mine = process_user(GetCurrentProcess());
    return !theirs.empty() && !mine.empty() && EqualSid(sid_of(theirs), sid_of(mine));
}

struct Search {
    const std::wstring& class_name;
    HWND found = nullptr;
};

}  // namespace

std::wstring user_sid() {
    auto user = process_user(GetCurrentProcess());
    if (user.empty()) return {};
    std::wstring out;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid_of(user), &text)) {
        out = text;
        LocalFree(text);
    }
    return out;
}

bool raise_running(const std::wstring& class_name) {
    Search search{class_name};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* search = reinterpret_cast<Search*>(data);
            wchar_t name[256] = {};
            if (GetClassNameW(window, name, 256) == 0 || search->class_name != name ||
                !IsWindowVisible(window) || !ours(window))
                return TRUE;
            search->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    HWND running = search.found;
    if (running == nullptr) return false;
    DWORD process = 0;
    GetWindowThreadProcessId(running, &process);
    // This start has the user's input behind it; the running one may take the front.
    AllowSetForegroundWindow(process);
    PostMessageW(running, raise_message, 0, 0);
    if (IsIconic(running)) ShowWindow(running, SW_RESTORE);
    SetForegroundWindow(running);
    return true;
}

Instance::Instance(const std::wstring& name) {
    handle_ = CreateMutexW(nullptr, FALSE, name.c_str());
    denied_ = handle_ == nullptr && GetLastError() == ERROR_ACCESS_DENIED;
}

Instance::~Instance() {
    release();
    if (handle_ != nullptr) CloseHandle(handle_);
}

bool Instance::take(DWORD wait) {
    if (owned_) return true;
    // No lock could be made at all: running beats being lost.
    if (handle_ == nullptr) return !denied_;
    // An abandoned lock is one whose program ended without giving it up: ours now.
    const DWORD got = WaitForSingleObject(handle_, wait);
    owned_ = got == WAIT_OBJECT_0 || got == WAIT_ABANDONED;
    return owned_;
}

void Instance::release() {
    if (owned_) ReleaseMutex(handle_);
    owned_ = false;
}

}  // namespace tovik::platform
