// The user's locations on POSIX systems.
#include "startup.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tovik::shell {
namespace {

bool absolute(const char* value) {
    return value != nullptr && value[0] == '/';
}

}  // namespace

void ignore_unusable_locations() {
    // The XDG Base Directory rules: a relative path in these is invalid and
    // ignored, as is an empty one.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                             "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name); value != nullptr && !absolute(value))
            ::unsetenv(name);
    const char* home = std::getenv("HOME");
    if (home == nullptr || absolute(home)) return;
    // Libraries that read HOME alone (fontconfig, Mesa) then get the account's.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && absolute(found->pw_dir))
        ::setenv("HOME", found->pw_dir, 1);
    else
        ::unsetenv("HOME");
}

}  // namespace tovik::shell
