#include "tovik/auth.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using tovik::Error;
namespace auth = tovik::auth;

// "é" and a four-byte emoji, for counting scalar values against bytes.
const std::string e_acute = "\xC3\xA9";
const std::string emoji = "\xF0\x9F\x98\x80";

std::string repeat(const std::string& unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

TEST(Helpers, RandomIsFreshLowerHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto value = auth::random();
        ASSERT_EQ(value.size(), 64u);
        EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
        seen.insert(value);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Helpers, DigestIsSha256Hex) {
    EXPECT_EQ(auth::digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(auth::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Bytes, not text up to a NUL.
    EXPECT_NE(auth::digest(std::string("a\0b", 3)), auth::digest("a"));
}

TEST(Helpers, NowIsAfter2020) {
    auto now = auth::now();
    ASSERT_TRUE(now.has_value());
    EXPECT_GT(*now, 1577836800);
}

struct UsernameCase {
    std::string input;
    std::optional<std::string> expected;  // nothing: invalid
};

TEST(Username, Table) {
    const UsernameCase cases[] = {
        {"  Alice.Smith  ", "alice.smith"},
        {"ALICE", "alice"},
        {"\t\nbob_1-x\r\n", "bob_1-x"},
        // Unicode white space around is trimmed too (no-break and ideographic space).
        {"\xC2\xA0"
         "carol\xE3\x80\x80",
         "carol"},
        {"ab", std::nullopt},
        {"abc", "abc"},
        {std::string(40, 'a'), std::string(40, 'a')},
        {std::string(41, 'a'), std::nullopt},
        {"  ab  ", std::nullopt},  // length counts after trimming
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"ali ce", std::nullopt},
        {"alice@home", std::nullopt},
        {"ren" + e_acute, std::nullopt},
        {"al\xFFice", std::nullopt},  // not UTF-8
        {std::string("al\0ice", 6), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = auth::username(c.input);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(got.error(), Error::invalid);
        }
    }
}

TEST(Label, Table) {
    const UsernameCase cases[] = {
        {"  Design team  ", "Design team"},
        {"Caf" + e_acute, "Caf" + e_acute},
        {"\xE2\x80\x83Notes\xE2\x80\xA8", "Notes"},  // em space, line separator
        {repeat(emoji, 60), repeat(emoji, 60)},
        {repeat(emoji, 61), std::nullopt},
        {std::string(60, 'x'), std::string(60, 'x')},
        {" " + std::string(60, 'x') + " ", std::string(60, 'x')},
        {std::string(61, 'x'), std::nullopt},
        {"", std::nullopt},
        {"    ", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\x7F"
         "b",
         std::nullopt},
        {"a\xC2\x85"
         "b",
         std::nullopt},  // NEL inside: C1 control
        {"a\xC2\x9F"
         "b",
         std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {"bad\xC3", std::nullopt},           // truncated sequence
        {"\xED\xA0\x80", std::nullopt},      // surrogate
        {"\xC0\xAF", std::nullopt},          // overlong
        {"\xF4\x90\x80\x80", std::nullopt},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        auto got = auth::label(c.input);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got.has_value()) << '"' << c.input << '"';
            EXPECT_EQ(got.error(), Error::invalid);
        }
    }
}

TEST(Label, IsAViewIntoTheArgument) {
    const std::string text = "  Name  ";
    auto got = auth::label(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data(), text.data() + 2);
}

}  // namespace
