/*
 * Checks both directions of the JSON layer: request text becomes an Action or an error text, and a
 * View or Error becomes the bytes of a reply. Reading has two stages, model::parse from text to a
 * JSON value and model::read from that value to an Action, which the local read chains so that
 * most cases can start from plain text. Refusals are compared as exact strings, so a changed word
 * or a changed order of checks shows up here. Writing is compared byte for byte, partly with
 * literals and partly with the output of testing::tree for the same View.
 */
#include "tovik/model.hpp"
#include "view_tree.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <climits>
#include <string>
#include <vector>

namespace {

namespace json = boost::json;
namespace model = tovik::model;
using namespace tovik;

// Both stages report failure as a string, so a case sees one error whichever stage refused the
// text. Repeated names have to be caught in the first stage, because a finished JSON object holds
// one value per name and no longer shows the repeat.
std::expected<Action, std::string> read(std::string_view text) {
    auto value = model::parse(text);
    if (!value) return std::unexpected(value.error());
    return model::read(*value);
}

// Input that is accepted by mistake yields "read as" and its kind, which equals none of the
// expected texts. The case then fails with a readable message, and error() is not called on a
// result that holds a value.
std::string failure(std::string_view text) {
    auto got = read(text);
    if (got) return "read as " + std::string(model::kind(*got));
    return got.error();
}

TEST(Read, FailureTexts) {
    // The names stand in a fixed order that is part of the message, so a new kind has to be added
    // here at its place as well as in KindNames.
    const std::string variants =
        "expected one of `current`, `register`, `login`, `logout`, `profile`, `create`, "
        "`switch`, `rename`, `shortcuts`";
    // Some cases also fix which complaint wins. A register with only `user` lacks four members,
    // yet the unknown field is named first; an object without `kind` is refused for that before
    // its other members are looked at. The value "a\nb" decodes to a real newline, and the message
    // shows it as a backslash and an n again, which keeps the error on one line.
    const struct {
        std::string_view input;
        std::string text;
    } cases[] = {
        {"null", "invalid type: null, expected internally tagged enum Action"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Action"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Action"},
        {"-5", "invalid type: integer `-5`, expected internally tagged enum Action"},
        {"1.5", "invalid type: floating point `1.5`, expected internally tagged enum Action"},
        {R"("login")", R"(invalid type: string "login", expected internally tagged enum Action)"},
        {R"(["login","a","b"])", "invalid type: sequence, expected internally tagged enum Action"},
        {"{}", "missing field `kind`"},
        {R"({"username":"a","password":"b"})", "missing field `kind`"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":null})", "invalid type: null, expected variant identifier"},
        {R"({"kind":{}})", "invalid type: map, expected variant identifier"},
        {R"({"kind":"Login"})", "unknown variant `Login`, " + variants},
        {R"({"kind":""})", "unknown variant ``, " + variants},
        {R"({"kind":"a\nb"})", "unknown variant `a\\nb`, " + variants},
        {R"({"kind":"login","username":"a","password":"b","remember":true})",
         "unknown field `remember`, expected `username` or `password`"},
        {R"({"kind":"register","user":"a"})",
         "unknown field `user`, expected one of `username`, `password`, `name`, `workspace`"},
        {R"({"kind":"profile","id":"a"})", "unknown field `id`, expected `name`"},
        {R"({"kind":"create","id":"a"})", "unknown field `id`, expected `name`"},
        {R"({"kind":"switch","name":"a"})", "unknown field `name`, expected `id`"},
        {R"({"kind":"rename","pages":[]})", "unknown field `pages`, expected `id` or `name`"},
        {R"({"kind":"shortcuts","name":"a"})", "unknown field `name`, expected `id` or `pages`"},
        {R"({"kind":"login","username":1,"password":"b"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"kind":"login","username":"a","password":null})",
         "invalid type: null, expected a string"},
        {R"({"kind":"profile","name":["a"]})", "invalid type: sequence, expected a string"},
        {R"({"kind":"switch","id":false})", "invalid type: boolean `false`, expected a string"},
        {R"({"kind":"shortcuts","id":"w","pages":"files"})",
         R"(invalid type: string "files", expected a sequence)"},
        {R"({"kind":"shortcuts","id":"w","pages":["files",7]})",
         "invalid type: integer `7`, expected a string"},
        {R"({"kind":"shortcuts","id":"w","pages":[{}]})", "invalid type: map, expected a string"},
        {R"({"kind":"register","username":"a","password":"b","name":"c"})",
         "missing field `workspace`"},
        // Missing members are reported in their fixed order.
        {R"({"kind":"register","username":"a","password":"b"})", "missing field `name`"},
        {R"({"kind":"register"})", "missing field `username`"},
        {R"({"kind":"login","password":"b"})", "missing field `username`"},
        {R"({"kind":"rename","name":"b"})", "missing field `id`"},
        {R"({"kind":"shortcuts","id":"w"})", "missing field `pages`"},
        {R"({"kind":"shortcuts","pages":[]})", "missing field `id`"},
        // A repeated name is refused wherever it stands, however it is escaped.
        {R"({"kind":"current","kind":"logout"})", "duplicate field `kind`"},
        {R"({"kind":"login","username":"a","password":"b","username":"c"})",
         "duplicate field `username`"},
        {R"({"kind":"current","\u006bind":"logout"})", "duplicate field `kind`"},
        {R"({"kind":"current","x":{"a":1,"b":[{"c":1,"c":2}]}})", "duplicate field `c`"},
        {R"({"kind":"current","a\n":1,"a\n":2})", "duplicate field `a\\n`"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.input), c.text) << c.input;
}

// Outside repeated names, parse gives what boost::json::parse gives.
TEST(Parse, SameValueAsTheLibrary) {
    for (std::string_view text :
         {R"({"kind":"current","x":{"kind":1},"y":[{"kind":2},{"kind":3}]})",
          R"([1,-2,3.5,18446744073709551615,true,false,null,"\u00e9\ud83d\ude00",{}])",
          R"({"a":{"b":{"c":{"d":[[[]]]}}},"e":""})", R"( "x" )"}) {
        SCOPED_TRACE(text);
        auto ours = model::parse(text);
        ASSERT_TRUE(ours) << ours.error();
        EXPECT_EQ(*ours, json::parse(text));
    }
    // Empty text, a broken name, text after a complete value, a trailing comma and an unclosed
    // array. The wording is left open here; the message only has to exist and stay on one line.
    for (std::string_view text : {"", "{kind", R"({"a":1} x)", R"({"a":1,})", "[1,2"}) {
        SCOPED_TRACE(text);
        auto ours = model::parse(text);
        ASSERT_FALSE(ours);
        EXPECT_FALSE(ours.error().empty());
        EXPECT_EQ(ours.error().find('\n'), std::string::npos);
    }
}

TEST(Read, EveryKind) {
    // Kinds without members of their own ignore whatever else the object holds, even a `username`
    // of the wrong type. Only a repeated name would still be refused.
    auto current = read(R"({"kind":"current","username":5,"anything":[]})");
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(std::holds_alternative<action::Current>(*current));
    auto logout = read(R"({"stray":null,"kind":"logout"})");
    ASSERT_TRUE(logout.has_value());
    EXPECT_TRUE(std::holds_alternative<action::Logout>(*logout));

    // Members in any order, strings untouched.
    auto reg = read(
        R"({"workspace":" W ","kind":"register","name":"Zo\u00eb","password":"p","username":" A "})");
    ASSERT_TRUE(reg.has_value());
    const auto& r = std::get<action::Register>(*reg);
    EXPECT_EQ(r.username, " A ");
    EXPECT_EQ(r.password, "p");
    EXPECT_EQ(r.name, "Zo\xC3\xAB");
    EXPECT_EQ(r.workspace, " W ");

    // Empty strings pass, since reading looks at the presence and type of a member and not at its
    // content.
    auto login = read(R"({"kind":"login","username":"","password":""})");
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(std::get<action::Login>(*login).username, "");

    EXPECT_EQ(std::get<action::Profile>(*read(R"({"kind":"profile","name":"n"})")).name, "n");
    EXPECT_EQ(std::get<action::Create>(*read(R"({"kind":"create","name":"c"})")).name, "c");
    EXPECT_EQ(std::get<action::Switch>(*read(R"({"kind":"switch","id":"i"})")).id, "i");
    // Plain auto moves the action out of the temporary result, which is gone at the end of this
    // statement. A reference here would dangle in the checks below.
    auto rename = std::get<action::Rename>(*read(R"({"kind":"rename","id":"i","name":"n"})"));
    EXPECT_EQ(rename.id, "i");
    EXPECT_EQ(rename.name, "n");

    auto shortcuts = std::get<action::Shortcuts>(
        *read(R"({"kind":"shortcuts","id":"w","pages":["files","overview","x"]})"));
    EXPECT_EQ(shortcuts.id, "w");
    EXPECT_EQ(shortcuts.pages, (std::vector<std::string>{"files", "overview", "x"}));
    // An empty list is a valid value, unlike a missing `pages`, which FailureTexts expects to be
    // refused.
    auto empty = read(R"({"kind":"shortcuts","id":"w","pages":[]})");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(std::get<action::Shortcuts>(*empty).pages.empty());
}

TEST(Read, KindNames) {
    const std::pair<Action, std::string_view> cases[] = {
        {action::Current{}, "current"},     {action::Register{}, "register"},
        {action::Login{}, "login"},         {action::Logout{}, "logout"},
        {action::Profile{}, "profile"},     {action::Create{}, "create"},
        {action::Switch{}, "switch"},       {action::Rename{}, "rename"},
        {action::Shortcuts{}, "shortcuts"},
    };
    for (const auto& [action, name] : cases) {
        EXPECT_EQ(model::kind(action), name);
        // Every name reads back as its own kind.
        json::object object{{"kind", name}};
        // The object holds nothing but its kind, so just the kinds without members, current and
        // logout, can succeed. For the others "missing field" is the proof that the name was
        // recognised, as an unknown name would give "unknown variant" instead.
        auto got = model::read(object);
        if (got)
            EXPECT_EQ(got->index(), action.index());
        else
            EXPECT_TRUE(got.error().starts_with("missing field")) << got.error();
    }
}

TEST(Write, ViewIsCompactOrderedUtf8) {
    // Holds characters of two, three and four UTF-8 bytes, which must come out raw, beside quotes
    // and a newline, which must be escaped. The timestamp of -1 shows that the sign is kept.
    View view{
        .username = "zoe",
        .name = "Zo\xC3\xAB \"Z\" \xF0\x9F\x98\x80\n",
        .active = "a1",
        .workspaces = {{"a1", "\xE6\x97\xA5\xE6\x9C\xAC", "owner"}, {"b2", "Team", "member"}},
        .shortcuts = {"files", "inbox"},
        .activity = {{"Workspace created", 1700000000}, {"Workspace renamed", -1}},
    };
    EXPECT_EQ(model::write(view),
              "{\"username\":\"zoe\",\"name\":\"Zo\xC3\xAB \\\"Z\\\" \xF0\x9F\x98\x80\\n\","
              "\"active\":\"a1\",\"workspaces\":[{\"id\":\"a1\",\"name\":"
              "\"\xE6\x97\xA5\xE6\x9C\xAC\",\"role\":\"owner\"},{\"id\":\"b2\",\"name\":\"Team\","
              "\"role\":\"member\"}],\"shortcuts\":[\"files\",\"inbox\"],\"activity\":[{\"event\":"
              "\"Workspace created\",\"timestamp\":1700000000},{\"event\":\"Workspace renamed\","
              "\"timestamp\":-1}]}");
}

TEST(Write, SameBytesAsTheTreeWriter) {
    std::string every_control;
    // JSON forbids these 32 control characters unescaped inside a string. The first is a NUL,
    // which appending one char at a time keeps.
    for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
    // The NUL case passes its length, 3 + 1 + 6 = 10 bytes, because a string built from the bare
    // literal would end at "nul". The last entry puts its one escape after a long run that needs
    // none.
    const std::string tricky[] = {
        "",
        "\"quoted\" and \\back\\slashed\\",
        every_control,
        std::string("nul\0inside", 10),
        "\x7f del, / slash, \u2028 separator",
        "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
        "\xFF\xFE not UTF-8",
        std::string(300, 'x') + "\n",
    };
    std::vector<View> views;
    views.push_back(View{});  // every list empty
    for (const auto& text : tricky) {
        // The same text goes through every kind of string member, so a writer that treats one of
        // them differently is caught. INT64_MIN is there because negating it overflows, which a
        // digit writer working on the positive value would run into.
        views.push_back(View{
            .username = text,
            .name = text,
            .active = text,
            .workspaces = {{text, text, "owner"}, {"b", text, text}},
            .shortcuts = {text, "files"},
            .activity = {{text, INT64_MIN}, {text, INT64_MAX}, {text, 0}},
        });
    }
    for (const auto& view : views) {
        SCOPED_TRACE(view.name);
        EXPECT_EQ(model::write(view), tovik::testing::tree(view));
    }
}

// Text is passed over eight bytes at a time where nothing in them is escaped:
// each escaped byte, at each place in and around those eight, and next to
// bytes of multi-byte characters.
TEST(Write, SameBytesWhereverTheEscapedByteFalls) {
    // The single NUL is built by count, as the literal "\0" would make an empty string.
    const std::string escaped[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\n"};
    // These bytes sit right beside the escaped ones: 0x20 follows the last control character, 0x21
    // precedes the quote 0x22, and 0x5b and 0x5d surround the backslash 0x5c. 0x7f is the highest
    // byte without the top bit, and C3 A9 has that bit set in both bytes.
    const std::string around[] = {"x", "\x7f", "\xC3\xA9", " ", "\x20\x21\x5b\x5d"};
    for (const auto& e : escaped)
        for (const auto& fill : around)
            for (std::size_t before = 0; before <= 17; ++before) {
                // Fill is added whole, so its characters are never cut and the offset may pass the
                // one asked for: with the four-byte fill, a `before` of 5 puts the escape at byte
                // 8. The one-byte fills reach each offset from 0 to 17, more than two groups of
                // eight.
                std::string text;
                while (text.size() < before) text += fill;
                text += e;
                // Nine fills leave at least nine bytes behind the escape, enough for a full group
                // of eight after it.
                for (std::size_t after = 0; after < 9; ++after) text += fill;
                View view;
                view.username = text;
                view.workspaces = {{text, text, text}};
                SCOPED_TRACE(before);
                EXPECT_EQ(model::write(view), tovik::testing::tree(view));
            }
}

TEST(Write, EmptyListsStay) {
    View view{.username = "u",
              .name = "N",
              .active = "a",
              .workspaces = {},
              .shortcuts = {},
              .activity = {}};
    EXPECT_EQ(model::write(view),
              R"({"username":"u","name":"N","active":"a","workspaces":[],"shortcuts":[],)"
              R"("activity":[]})");
    // A view held in an optional is written as the bare view, with no wrapper around it.
    EXPECT_EQ(model::write(std::optional<View>(view)), model::write(view));
}

TEST(Write, NoViewAndErrors) {
    // What logout gives: no view.
    EXPECT_EQ(model::write(std::optional<View>()), "null");
    EXPECT_EQ(model::write(Error::busy), R"("busy")");
    const std::pair<Error, std::string_view> codes[] = {
        {Error::invalid, "invalid"},     {Error::credentials, "credentials"},
        {Error::taken, "taken"},         {Error::unauthorized, "unauthorized"},
        {Error::forbidden, "forbidden"}, {Error::busy, "busy"},
        {Error::internal, "internal"},
    };
    for (const auto& [error, text] : codes) {
        EXPECT_EQ(model::code(error), text);
        // Parsing the output back shows that an error is written as a JSON string holding exactly
        // its code.
        EXPECT_EQ(json::parse(model::write(error)), json::value(text));
    }
}

}  // namespace
