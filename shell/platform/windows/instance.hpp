// One program per user in a session: a named mutex held while the program
// runs, and the running program's window raised by a second start. UI thread
// of each program only.
#pragma once

#include <windows.h>

#include <string>

namespace tovik::platform {

// Posted by a second start to the running program's window: come to the front.
constexpr UINT raise_message = WM_APP + 4;

// The user's SID as text, for names that are the user's alone; empty when it
// cannot be read.
std::wstring user_sid();

// Held while the program runs.
class Instance {
  public:
    explicit Instance(const std::wstring& name);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();
    bool another_runs() const { return running_; }

  private:
    HANDLE handle_ = nullptr;
    bool running_ = false;
};

// The running program's window of class `class_name` brought to the front.
void raise_running(const std::wstring& class_name);

}  // namespace tovik::platform
