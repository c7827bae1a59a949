// The call protocol both window layers read their page's messages with, and
// the folder check both make before the web view's profile, and which page
// may call.
#include "platform/call.hpp"
#include "platform/caller.hpp"
#include "platform/folder.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace tovik::platform;

// Includes the JSON quotes, since it is compared with the output of json_text and with settled
// answers, which are JSON text.
const std::string malformed = R"("malformed command call")";

// One message text and what must be read from it. The id and the command are separate options
// because a refused call can still carry its id, which lets the refusal be matched to the call.
struct EnvelopeCase {
    const char* name;
    std::string text;
    std::optional<std::string> id;       // the id's JSON text
    std::optional<std::string> command;  // none when the call is refused
    std::string args;                    // serialized, when there is a call
};

// {"command":"c"} with blanks before its end, `size` bytes in all.
std::string padded(std::size_t size) {
    std::string text = R"({"command":"c")";
    text.append(size - text.size() - 1, ' ');
    return text + '}';
}

TEST(CallEnvelope, ReadsTheCallOrRefusesItAsMalformed) {
    const std::vector<EnvelopeCase> cases = {
        {"a call with its id", R"({"id":7,"command":"workspace","args":{"action":{"kind":"x"}}})",
         "7", "workspace", R"({"action":{"kind":"x"}})"},
        {"a call without args gets an empty object", R"({"command":"workspace"})", std::nullopt,
         "workspace", "{}"},
        {"args that are no object are handed on as they are", R"({"command":"c","args":[1]})",
         std::nullopt, "c", "[1]"},
        {"a null args stays null", R"({"command":"c","args":null})", std::nullopt, "c", "null"},
        {"an id that is no number is none", R"({"id":"7","command":"c"})", std::nullopt, "c", "{}"},
        {"any number is an id", R"({"id":-2,"command":"c"})", "-2", "c", "{}"},
        {"a command that is no string is malformed, its id kept", R"({"id":3,"command":5})", "3",
         std::nullopt, ""},
        {"a missing command is malformed", R"({"id":4,"args":{}})", "4", std::nullopt, ""},
        {"a repeated member is malformed", R"({"command":"a","command":"b"})", std::nullopt,
         std::nullopt, ""},
        {"an array is malformed", R"([{"command":"c"}])", std::nullopt, std::nullopt, ""},
        {"text that is no JSON is malformed", R"({"command":)", std::nullopt, std::nullopt, ""},
        {"an empty body is malformed", "", std::nullopt, std::nullopt, ""},
        {"a call as long as the budget is read", padded(message_budget), std::nullopt, "c", "{}"},
        {"a call one byte longer is malformed", padded(message_budget + 1), std::nullopt,
         std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Envelope envelope = read_envelope(c.text, "main");
        EXPECT_EQ(envelope.id, c.id);
        if (!c.command) {
            ASSERT_FALSE(envelope.call.has_value());
            EXPECT_EQ(json_text(envelope.call.error()), malformed);
            continue;
        }
        ASSERT_TRUE(envelope.call.has_value()) << envelope.call.error();
        EXPECT_EQ(envelope.call->command, *c.command);
        EXPECT_EQ(boost::json::serialize(envelope.call->args), c.args);
        EXPECT_EQ(envelope.call->label, "main");
    }
}

// Valid JSON is not enough: arrays, strings, numbers and null are refused, and so is an object
// that repeats a member.
TEST(CallEnvelope, ReadsOnlyObjects) {
    EXPECT_TRUE(read_message(R"({"theme":"dark"})").has_value());
    for (const char* text : {"", "[]", "\"text\"", "1", "null", R"({"a":1,"a":2})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_message(text).has_value());
    }
}

// The id and the value are given as JSON text and appear in the reply without further quoting, so
// "12" becomes the number 12. An empty id leaves the member out altogether.
TEST(CallReply, CarriesTheIdWhenThereIsOne) {
    EXPECT_EQ(reply("", true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
    EXPECT_EQ(reply("", false, R"("no")"), R"({"ok":false,"error":"no"})");
    EXPECT_EQ(reply("12", true, "null"), R"({"id":12,"ok":true,"value":null})");
    EXPECT_EQ(reply("12", false, R"("no")"), R"({"id":12,"ok":false,"error":"no"})");
}

// Quotes and backslashes gain a backslash, and a line break becomes the two characters \n, so the
// result stays on one line.
TEST(CallReply, RefusalTextsAreJsonStrings) {
    EXPECT_EQ(json_text(R"(say "hi"\)"), R"("say \"hi\"\\")");
    EXPECT_EQ(json_text("line\nend"), R"("line\nend")");
}

// What dispatch did: the handler's call, and how the call was settled.
struct Dispatched {
    std::optional<Call> handed;
    std::vector<std::pair<bool, std::string>> settled;
};

// Runs dispatch with a handler that records the call and returns `accept` but never settles.
// Whatever ends up in `settled` was therefore put there by dispatch itself.
Dispatched dispatched(std::expected<Call, std::string> call, bool accept) {
    Dispatched out;
    Handler handler = [&](Call given, Settle) {
        out.handed = std::move(given);
        return accept;
    };
    Settle settle = [&](bool ok, std::string json) { out.settled.emplace_back(ok, json); };
    dispatch(handler, std::move(call), settle);
    return out;
}

// Three paths: an accepted call is handed on and left unsettled, a declined one is rejected with
// its command's name in the text, and a refused one is rejected with the reason it carries.
TEST(CallDispatch, HandsTheCallOnOrRefusesIt) {
    const Call call{"workspace", boost::json::object{{"action", 1}}, "main"};

    auto taken = dispatched(call, true);
    ASSERT_TRUE(taken.handed.has_value());
    EXPECT_EQ(taken.handed->command, "workspace");
    EXPECT_EQ(boost::json::serialize(taken.handed->args), R"({"action":1})");
    EXPECT_TRUE(taken.settled.empty());  // the handler settles it

    auto declined = dispatched(Call{"nope", {}, "main"}, false);
    ASSERT_EQ(declined.settled.size(), 1u);
    EXPECT_EQ(declined.settled[0],
              std::make_pair(false, std::string(R"("command nope not found")")));

    // The handler would accept, but it is never asked: an error in place of a call goes straight
    // to settle, turned into a JSON string.
    auto refused = dispatched(std::unexpected(std::string("malformed command call")), true);
    EXPECT_FALSE(refused.handed.has_value());
    ASSERT_EQ(refused.settled.size(), 1u);
    EXPECT_EQ(refused.settled[0], std::make_pair(false, malformed));
}

TEST(CallTheme, ReadsTheNoticeOrNothing) {
    struct Case {
        const char* name;
        std::string text;
        bool notice;
        std::optional<std::pair<Theme, Theme>> read;  // shown, next
    };
    const std::vector<Case> cases = {
        {"dark kept dark", R"({"theme":"dark","next":"dark"})", true, {{Theme::dark, Theme::dark}}},
        {"light now, the system's next",
         R"({"theme":"light","next":"system"})",
         true,
         {{Theme::light, Theme::system}}},
        {"no next is the shown theme", R"({"theme":"dark"})", true, {{Theme::dark, Theme::dark}}},
        {"system is never shown", R"({"theme":"system","next":"system"})", true, std::nullopt},
        {"an unknown word", R"({"theme":"blue"})", true, std::nullopt},
        {"an unknown next", R"({"theme":"dark","next":7})", true, std::nullopt},
        {"a call is no notice", R"({"id":1,"command":"workspace"})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = read_message(c.text);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(is_theme_notice(*message), c.notice);
        const auto read = read_theme(*message);
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (!read) continue;
        EXPECT_EQ(read->shown, c.read->first);
        EXPECT_EQ(read->next, c.read->second);
    }
    for (Theme theme : {Theme::light, Theme::dark, Theme::system})
        EXPECT_EQ(theme_named(theme_name(theme)), theme);
    EXPECT_EQ(theme_named("Dark"), std::nullopt);
}

// The page shown in the window and the origin the request came from must both
// be the application's: each check refuses a case the other lets through.
TEST(Caller, OnlyTheApplicationsShownPageMayCall) {
    const std::string root = "tovik://app", dev = "http://127.0.0.1:5173";
    const std::string foreign = "http://127.0.0.1:8000";
    const struct {
        const char* name;
        std::string own;  // the packaged page's origin is the root; a development page's is not
        std::string shown;
        std::optional<std::string> sender;
        bool accepted;
    } cases[] = {
        {"own page, same-origin request", root, root, std::nullopt, true},
        {"own page, naming its origin", root, root, root, true},
        {"own page, request from a frame elsewhere", root, root, foreign, false},
        {"own page, opaque request", root, root, "null", false},
        {"own page, request from another scheme", root, root, "https://app", false},
        {"page elsewhere, its own request", root, foreign, foreign, false},
        {"page elsewhere, request from an own frame", root, foreign, std::nullopt, false},
        {"page elsewhere, naming our origin", root, foreign, root, false},
        {"page of no origin (data:)", root, "", "null", false},
        {"development page, its request", dev, dev, dev, true},
        {"development page, same-origin request", dev, dev, std::nullopt, false},
        {"root shown in a development build", dev, root, std::nullopt, false},
        {"an own origin that could not be read", "", "", "", false},
        {"a longer origin", root, root + ".evil", root, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<std::string_view> sender;
        if (c.sender) sender = *c.sender;
        EXPECT_EQ(accepts_call(c.own, root, c.shown, sender), c.accepted);
    }
}

// For a path that does not exist yet, the nearest existing ancestor decides: folder/a/b goes back
// to `folder` and is usable, file/webview goes back to `file` and is not.
TEST(DataFolder, UsableWhenItsNearestAncestorIsAFolder) {
    const auto base =
        std::filesystem::temp_directory_path() /
        ("tovik-call-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The name depends only on the test seed and can recur, so leftovers of an earlier run are
    // cleared first.
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base / "folder");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // cases look at it.
    std::ofstream(base / "file") << "x";
    const struct {
        const char* name;
        std::filesystem::path path;
        bool usable;
    } cases[] = {
        {"an existing folder", base / "folder", true},
        {"a missing folder in a folder", base / "folder" / "a" / "b", true},
        {"a file", base / "file", false},
        {"a folder below a file", base / "file" / "webview", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usable(c.path), c.usable);
    }
    std::filesystem::remove_all(base);
}

}  // namespace
