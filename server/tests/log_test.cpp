// The log's lines: level and prefix, one sink call per line, safe text.
#include "log.hpp"
#include "copy.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    const Case cases[] = {
        {"an error", Level::error, false,
         R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z error: text\n)"},
        {"a warning", Level::warning, false, R"(\S+Z warning: text\n)"},
        {"a notice", Level::notice, false, R"(\S+Z notice: text\n)"},
        {"an info line", Level::info, false, R"(\S+Z info: text\n)"},
        {"an error for the journal", Level::error, true, R"(<3>text\n)"},
        {"a warning for the journal", Level::warning, true, R"(<4>text\n)"},
        {"a notice for the journal", Level::notice, true, R"(<5>text\n)"},
        {"an info line for the journal", Level::info, true, R"(<6>text\n)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        Log log([&](std::string_view line) { lines.emplace_back(line); }, c.journal);
        log.write(c.level, "text");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
    }
    // Without a sink lines go nowhere, and nothing breaks.
    Log().error("dropped");
}

// One client dropping connections at the cap, or many throttled addresses,
// must not drown the other lines: per kind, the first line of an interval,
// then one count.
TEST(Log, AFloodOfOneKindIsOneLineAndACountPerInterval) {
    using tovik::server::Burst;
    std::vector<std::string> lines;
    auto now = Log::Clock::time_point{};
    {
        Log log([&](std::string_view line) { lines.emplace_back(line); }, true,
                [&] { return now; });
        for (int i = 0; i < 100000; ++i) {
            log.repeated(Burst::evictions, Level::warning, "closing the connection from 10.0.0.1");
            if (i % 1000 == 0) log.repeated(Burst::refused, Level::warning, "cannot accept");
            if (i % 100 == 0) log.error("an error among them");
        }
        ASSERT_EQ(lines.size(), 2u + 1000u);
        EXPECT_EQ(lines[0], "<4>closing the connection from 10.0.0.1\n");
        EXPECT_EQ(lines[1], "<4>cannot accept\n");
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "<3>an error among them\n"), 1000);

        // The next interval's first line comes after the count of the one before.
        lines.clear();
        now += Log::summary_interval;
        log.repeated(Burst::evictions, Level::warning, "closing the connection from 10.0.0.2");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0],
                  "<4>connection cap: 99999 more such lines in the 10 s after the one shown\n");
        EXPECT_EQ(lines[1], "<4>closing the connection from 10.0.0.2\n");
        lines.clear();
        log.repeated(Burst::evictions, Level::warning, "closing the connection from 10.0.0.3");
        EXPECT_TRUE(lines.empty());
    }
    // The last copy's end writes the counts still open.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<4>connection cap: 1 more such lines in the 10 s after the one shown\n");
    EXPECT_EQ(lines[1],
              "<4>refused connection: 99 more such lines in the 10 s after the one shown\n");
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

// copy-store's failure line: PostgreSQL's primary message, never the detail
// that quotes a row, on one line without tabs.
TEST(Log, ACopyFailureKeepsToThePrimaryMessage) {
    using tovik::server::failure_line;
    struct Case {
        const char* name;
        const char* cause;
        const char* line;
    };
    const Case cases[] = {
        {"a detail on its own line",
         "accounts: ERROR:  new row violates check constraint \"x\"\nDETAIL:  Failing row "
         "contains (1, alice).\n",
         "accounts: ERROR: new row violates check constraint \"x\""},
        {"a detail already folded", "ERROR:  duplicate key DETAIL:  Key (id)=(7) exists.",
         "ERROR: duplicate key"},
        {"a hint and context", "ERROR:  boom\nHINT:  try\nCONTEXT:  row 3", "ERROR: boom"},
        {"tabs and line breaks", "could not connect:\n\tConnection refused\r\n",
         "could not connect: Connection refused"},
        {"a word that merely contains a field name", "the DETAIL: is", "the DETAIL: is"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failure_line(c.cause), c.line);
    }
}

// A line per key and window, from a table that stays within its limit however
// many keys come, forgetting the key written longest ago when full.
TEST(Log, OncePerKeyWritesAKeysLineOnceAWindowWithinItsLimit) {
    using namespace std::chrono_literals;
    using tovik::server::OncePerKey;
    const OncePerKey::Clock::time_point start{};
    const struct {
        const char* key;
        std::chrono::seconds at;
        bool due;
    } steps[] = {
        {"a", 0s, true},
        {"a", 59s, false},
        {"b", 1s, true},
        {"c", 2s, true},
        {"a", 60s, true},
        {"b", 60s, false},
        {"b", 61s, true},
        {"a", 61s, false},
        // Full (limit 3), but c, written at 2, has lapsed at 62: d takes its
        // place and a and b stay.
        {"d", 62s, true},
        {"b", 62s, false},
        // Full of fresh keys: the one written longest ago (a, at 60) makes room
        // and so is due again early; the others are not.
        {"e", 63s, true},
        {"a", 63s, true},
        {"d", 63s, false},
        {"e", 64s, false},
    };
    OncePerKey once(60s, 3);
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + " at " + std::to_string(step.at.count()));
        EXPECT_EQ(once.due(step.key, start + step.at), step.due);
        EXPECT_LE(once.size(), 3u);
    }
    // Thousands of clients refused within one window keep to the limit.
    OncePerKey many(60s, 100);
    for (int i = 0; i < 10000; ++i) {
        EXPECT_TRUE(many.due("client " + std::to_string(i), start + std::chrono::milliseconds(i)));
        ASSERT_LE(many.size(), 100u) << i;
    }
}
