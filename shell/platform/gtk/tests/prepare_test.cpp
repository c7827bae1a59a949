// What `prepare` sets for the web view's processes before any exists: each
// setting is in place afterwards, and one the user's environment already holds
// is left as the user gave it.
#include "platform/window.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct Setting {
    const char* name;
    const char* value;  // what prepare sets
    const char* given;  // the user's own value, or nullptr for none
};

TEST(Prepare, SetsTheWebProcessesEnvironmentAndKeepsTheUsers) {
    const Setting settings[] = {
        {"WEBKIT_DISABLE_DMABUF_RENDERER", "1", nullptr},
        {"JSC_useJIT", "false", nullptr},
        {"JSC_numberOfGCMarkers", "1", nullptr},
        {"JSC_useJIT", "false", "true"},
        {"JSC_numberOfGCMarkers", "1", "4"},
    };
    // prepare runs once per process (it registers the icons), so each case
    // has a process of its own.
    for (const Setting& s : settings) {
        SCOPED_TRACE(std::string(s.name) + (s.given ? std::string("=") + s.given : ""));
        EXPECT_EXIT(
            {
                ::unsetenv(s.name);
                if (s.given) ::setenv(s.name, s.given, 1);
                tovik::platform::prepare();
                const char* found = std::getenv(s.name);
                std::exit(found != nullptr && std::string(found) == (s.given ? s.given : s.value)
                              ? 0
                              : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
