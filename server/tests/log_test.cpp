// The log's lines: level and prefix, one sink call per line, safe text.
#include "log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

using tovik::server::Level;
using tovik::server::Log;

TEST(Log, EachLineCarriesItsLevelAndUnderTheJournalItsPriority) {
    struct Case {
        const char* name;
        Level level;
        bool journal;
        const char* pattern;
    };
    // regex_match has to cover the whole line, so each pattern also demands exactly one newline,
    // at the end. The first pattern spells the timestamp out to the millisecond; the others accept
    // a run of non-blank characters ending in Z.
    const Case cases[] = {
        {"an error", Level::error, false,
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error: text\n)"},
        {"a warning", Level::warning, false, R"(\S+Z warning: text\n)"},
        {"a notice", Level::notice, false, R"(\S+Z notice: text\n)"},
        {"an info line", Level::info, false, R"(\S+Z info: text\n)"},
        {"an error for the journal", Level::error, true, R"(<3>\S+Z error: text\n)"},
        {"a warning for the journal", Level::warning, true, R"(<4>\S+Z warning: text\n)"},
        {"a notice for the journal", Level::notice, true, R"(<5>\S+Z notice: text\n)"},
        {"an info line for the journal", Level::info, true, R"(<6>\S+Z info: text\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        // The sink copies the view into a string of its own, because the text behind a view need
        // not outlive the call.
        Log log([&](std::string_view line) { lines.emplace_back(line); }, c.journal);
        log.write(c.level, "text");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
    }
    // Without a sink lines go nowhere, and nothing breaks.
    Log().error("dropped");
}

TEST(Log, JournalStreamMustNameTheDescriptor) {
    int fds[2];
    // A pipe has a device and inode that fstat can report, so the match can be tested without a
    // journal running.
    ASSERT_EQ(pipe(fds), 0);
    struct stat status {};
    ASSERT_EQ(fstat(fds[1], &status), 0);
    std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    // The device is right and only the inode differs, so a comparison of the device alone would
    // fail this case.
    std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
    std::string trailing = own + "x";
    struct Case {
        const char* name;
        const char* variable;
        bool journal;
    };
    const Case cases[] = {
        {"unset", nullptr, false},
        {"its own device and inode", own.c_str(), true},
        {"another inode", other.c_str(), false},
        {"empty", "", false},
        {"not numbers", "a:b", false},
        {"no colon", "12", false},
        {"trailing text", trailing.c_str(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tovik::server::journal_stream(fds[1], c.variable), c.journal);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(Log, OutsideTextIsEscapedAndCut) {
    using tovik::server::printable;
    EXPECT_EQ(printable("/api/workspace"), "/api/workspace");
    // Space, newline, escape and the percent sign become %20, %0A, %1B and %25, while '[' stays.
    // Escaping '%' itself keeps a literal "%0A" in the input distinct from an escaped newline.
    EXPECT_EQ(printable("/a b\n\x1b[31m%"), "/a%20b%0A%1B[31m%25");
    EXPECT_EQ(printable("\xff\xfe"), "%FF%FE");
    // The limit counts the text kept and not the dots: 300 letters cut at 10 give 13 characters.
    EXPECT_EQ(printable(std::string(300, 'a'), 10), std::string(10, 'a') + "...");
}
