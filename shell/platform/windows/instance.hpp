// One program per user in a session: a lock (a named mutex, owned by the UI
// thread) held while the program has or makes its window, and the running
// program's window raised by a second start. A second start that finds the
// lock held and no window of this user's program waits for the lock and then
// starts: the copy that holds it is ending, or showing why it cannot start,
// and gives it up first. UI thread of each program only.
#pragma once

#include <windows.h>

#include <string>

namespace tovik::platform {

// Posted by a second start to the running program's window: come to the front.
constexpr UINT raise_message = WM_APP + 4;

// The user's SID as text, for names that are the user's alone; empty when it
// cannot be read.
std::wstring user_sid();

class Instance {
  public:
    explicit Instance(const std::wstring& name);
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance();

    // Takes the lock within `wait` ms; true when this program holds it (or no
    // lock can be made at all). A lock another copy made that this one may not
    // open (an elevated copy's) is another copy running: never taken.
    bool take(DWORD wait);
    // Whether the lock exists but may not be opened: another copy runs.
    bool denied() const { return denied_; }
    // Gives the lock up, for a second start to take, while this program ends
    // or shows why it cannot start.
    void release();

  private:
    HANDLE handle_ = nullptr;
    bool denied_ = false;
    bool owned_ = false;
};

// Brings to the front the visible window of class `class_name` whose program
// runs as this user; false when there is none.
bool raise_running(const std::wstring& class_name);

}  // namespace tovik::platform
