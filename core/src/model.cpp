/*
 * Turns JSON text into `Action` values, and views and errors back into JSON text. `parse` drives
 * boost::json's parser with a `Builder` and gives a value or a failure text; `read` then finds the
 * value's `kind` in `kinds` and calls the function at the same index of `readers`. Both tables are
 * generated from the `Shape` specialisations in the order of the `Action` alternatives, so one
 * index serves the variant and both tables. The other way, `write_view` runs twice over one view,
 * with `Measure` to count bytes and with `Put` to fill a buffer of that size, so the two must
 * agree on each byte.
 */
#include "tovik/model.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

namespace json = boost::json;

namespace tovik::model {
namespace {

// How each kind is read: its name on the wire and its members, in the order
// missing ones are reported. Reading, the failure texts and `kind()` all follow
// from these; an alternative of `Action` without one does not compile.
template <typename A>
struct Shape;

// Ties a wire name to a pointer to the field it fills. `M` is deduced from that pointer, so the
// field's type picks the `read_member` overload at compile time; a field of a type without an
// overload does not compile.
template <typename A, typename M>
struct Member {
    std::string_view name;
    M A::*field;
};

template <>
struct Shape<action::Current> {
    static constexpr std::string_view kind = "current";
    static constexpr std::tuple<> members{};
};
template <>
struct Shape<action::Register> {
    using A = action::Register;
    static constexpr std::string_view kind = "register";
    // The position in this tuple is also the index into `present` in `read_as`. An object holding
    // only `kind` is therefore reported as missing `username`, though the other three are absent
    // too.
    static constexpr std::tuple members{Member{"username", &A::username},
                                        Member{"password", &A::password}, Member{"name", &A::name},
                                        Member{"workspace", &A::workspace}};
};
template <>
struct Shape<action::Login> {
    using A = action::Login;
    static constexpr std::string_view kind = "login";
    static constexpr std::tuple members{Member{"username", &A::username},
                                        Member{"password", &A::password}};
};
template <>
struct Shape<action::Logout> {
    static constexpr std::string_view kind = "logout";
    static constexpr std::tuple<> members{};
};
template <>
struct Shape<action::Profile> {
    static constexpr std::string_view kind = "profile";
    static constexpr std::tuple members{Member{"name", &action::Profile::name}};
};
template <>
struct Shape<action::Create> {
    static constexpr std::string_view kind = "create";
    static constexpr std::tuple members{Member{"name", &action::Create::name}};
};
template <>
struct Shape<action::Switch> {
    static constexpr std::string_view kind = "switch";
    static constexpr std::tuple members{Member{"id", &action::Switch::id}};
};
template <>
struct Shape<action::Rename> {
    using A = action::Rename;
    static constexpr std::string_view kind = "rename";
    static constexpr std::tuple members{Member{"id", &A::id}, Member{"name", &A::name}};
};
template <>
struct Shape<action::Shortcuts> {
    using A = action::Shortcuts;
    static constexpr std::string_view kind = "shortcuts";
    static constexpr std::tuple members{Member{"id", &A::id}, Member{"pages", &A::pages}};
};

template <std::size_t I>
using Alternative = std::variant_alternative_t<I, Action>;
constexpr std::size_t kind_count = std::variant_size_v<Action>;

// In the order of the Action alternatives.
constexpr auto kinds = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, kind_count>{Shape<Alternative<I>>::kind...};
}
(std::make_index_sequence<kind_count>{});

// Compares each pair once. `read` stops at the first matching name, so a second kind with the same
// name could never be reached.
static_assert(
    [] {
        for (std::size_t i = 0; i < kinds.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (kinds[i] == kinds[j]) return false;
        return true;
    }(),
    "two action kinds share a name");

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the wording of an expected name.
std::string expected_names(std::span<const std::string_view> names) {
    std::string out = names.size() > 2 ? "one of " : "";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " or " : ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// A name as received, with control characters escaped so the text stays one line.
std::string shown(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        // Plain `char` may be signed; without the cast the bytes of a multi-byte UTF-8 character
        // would be negative and be taken for control characters. As unsigned they are 0x80 or more
        // and pass through unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(byte));
            out += buffer;
        }
    }
    return out;
}

// The short description of an unexpected value: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const json::value& value) {
    switch (value.kind()) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return value.get_bool() ? "boolean `true`" : "boolean `false`";
        case json::kind::int64:
            return "integer `" + std::to_string(value.get_int64()) + "`";
        case json::kind::uint64:
            return "integer `" + std::to_string(value.get_uint64()) + "`";
        case json::kind::double_: {
            char buffer[64];
            // Gives the shortest text that reads back as the same double, so 1.5 stays `1.5` but
            // 1.0 is shown as `1`. That text is far shorter than the buffer, hence no check of the
            // result.
            auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
            return "floating point `" + std::string(buffer, result.ptr) + "`";
        }
        case json::kind::string:
            // Serializing adds the quotes and escapes control characters, which keeps the failure
            // text on one line without `shown`.
            return "string " + json::serialize(value.get_string());
        case json::kind::array:
            return "sequence";
        case json::kind::object:
            return "map";
    }
    return "value";
}

std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

std::unexpected<std::string> wrong_type(const json::value& value, std::string_view expected) {
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// Builds the value as boost::json's own parser does, and remembers the names of
// each open object to refuse a repeated one.
class Builder {
  public:
    // The parser requires these four limits of its handler and fails with an error when an object,
    // array, key or string exceeds them.
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = json::string_view;

    // Holds finished values until their container closes: the end of an array or object replaces
    // its last `n` elements or members with one value.
    json::value_stack stack;
    // Set only when `on_key` refuses a name; `parse` looks here first to tell a repeated name from
    // other errors.
    std::optional<std::string> duplicate;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) {
        // Sets are kept for reuse: most requests are one small object.
        if (depth_ == names_.size()) names_.emplace_back();
        // The set may still hold the names of an earlier object at this depth. In
        // [{"a":1},{"a":2}] both objects use `names_[0]`, and without the clear the second "a"
        // would be refused.
        names_[depth_++].clear();
        return true;
    }
    bool on_object_end(std::size_t n, error_code&) {
        --depth_;
        stack.push_object(n);
        return true;
    }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t n, error_code&) {
        stack.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code&) {
        key_.append(s.data(), s.size());
        stack.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code& ec) {
        key_.append(s.data(), s.size());
        // `depth_ - 1` is the innermost open object, and a key only arrives while one is open.
        // `insert` copies `key_`, which leaves it free to be moved into `duplicate` on refusal or
        // cleared for the next key.
        if (!names_[depth_ - 1].insert(key_).second) {
            duplicate = std::move(key_);
            // A handler that returns false must also set an error. This code itself is not
            // reported, since `parse` checks `duplicate` before `ec`.
            ec = json::error::syntax;
            return false;
        }
        key_.clear();
        stack.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code&) {
        stack.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code&) {
        stack.push_string(s);
        return true;
    }
    // The text of a number can be dropped: the parser converts it itself and passes the result to
    // `on_int64`, `on_uint64` or `on_double`.
    bool on_number_part(string_view, error_code&) { return true; }
    bool on_int64(std::int64_t i, string_view, error_code&) {
        stack.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code&) {
        stack.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view, error_code&) {
        stack.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code&) {
        stack.push_bool(b);
        return true;
    }
    bool on_null(error_code&) {
        stack.push_null();
        return true;
    }
    // Required by the parser's handler interface, though the default options in `parse` refuse
    // comments.
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    // Indexed by nesting depth of objects; arrays do not count. It grows to the deepest level met
    // and does not shrink, while `depth_` says how many sets are in use.
    std::vector<std::unordered_set<std::string>> names_;
    std::size_t depth_ = 0;
    std::string key_;
};

}  // namespace

std::expected<json::value, std::string> parse(std::string_view text) {
    json::basic_parser<Builder> parser{json::parse_options{}};
    // The stack must be reset before a value is built on it, and `release` below needs one
    // complete value there, so it is reached only after all errors are ruled out.
    parser.handler().stack.reset();
    boost::system::error_code ec;
    // `false` says that no more input follows, so a text that ends early is an error instead of a
    // pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    // The parser stops after the first complete value and the whitespace behind it without
    // reporting an error. For `{} x` it uses 3 of 4 bytes, and this comparison turns the rest into
    // a failure.
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (auto& name = parser.handler().duplicate)
        return fail("duplicate field `" + shown(*name) + "`");
    if (ec) return fail(ec.message());
    return parser.handler().stack.release();
}

std::string_view code(Error error) {
    switch (error) {
        case Error::invalid:
            return "invalid";
        case Error::credentials:
            return "credentials";
        case Error::taken:
            return "taken";
        case Error::unauthorized:
            return "unauthorized";
        case Error::forbidden:
            return "forbidden";
        case Error::busy:
            return "busy";
        case Error::internal:
            break;
    }
    // Reached for `internal` and also for a value outside the enumeration, so the result is never
    // empty.
    return "internal";
}

std::string_view kind(const Action& action) {
    return kinds[action.index()];
}

namespace {

std::expected<void, std::string> read_member(const json::value& item, std::string& out) {
    const json::string* text = item.if_string();
    if (!text) return wrong_type(item, "a string");
    out = std::string(*text);
    return {};
}

// On a wrong element `out` keeps the strings read before it; `read_as` then returns the failure
// and drops the whole action. The text describes the element, not the list: ["a",5] gives "invalid
// type: integer `5`, expected a string".
std::expected<void, std::string> read_member(const json::value& item,
                                             std::vector<std::string>& out) {
    const json::array* list = item.if_array();
    if (!list) return wrong_type(item, "a sequence");
    out.clear();
    out.reserve(list->size());
    for (const auto& page : *list) {
        const json::string* text = page.if_string();
        if (!text) return wrong_type(page, "a string");
        out.emplace_back(*text);
    }
    return {};
}

// Calls `each(index, member)` for every member of the kind, in order.
template <typename A, typename F>
void for_members(F&& each) {
    // The fold over the comma operator runs from left to right, which makes `i` the position in
    // `members` on every call. The marks in `present` and the choice of the first missing member
    // rely on that.
    std::apply(
        [&](const auto&... m) {
            std::size_t i = 0;
            (each(i++, m), ...);
        },
        Shape<A>::members);
}

// Reads the members of one kind from its object. Kinds without members ignore
// whatever else the object holds.
template <typename A>
std::expected<Action, std::string> read_as(const json::object& object) {
    constexpr std::size_t count =
        std::tuple_size_v<std::remove_cvref_t<decltype(Shape<A>::members)>>;
    if constexpr (count == 0) {
        return A{};
    } else {
        // One string per kind, built on the first call and shared afterwards; initialising a local
        // static is thread-safe.
        static const std::string expected = [] {
            std::array<std::string_view, count> names;
            for_members<A>([&](std::size_t i, const auto& m) { names[i] = m.name; });
            return expected_names(names);
        }();
        A action;
        std::array<bool, count> present{};
        for (const auto& item : object) {
            const std::string_view key = item.key();
            // Already used by `read` to choose this function. It is skipped before the lookup, so
            // a member named `kind` could not be filled.
            if (key == "kind") continue;
            bool known = false;
            std::expected<void, std::string> got;
            for_members<A>([&](std::size_t i, const auto& m) {
                if (known || m.name != key) return;
                known = present[i] = true;
                got = read_member(item.value(), action.*m.field);
            });
            // Unknown names and wrong types are reported in the object's order, before any missing
            // member. {"kind":"login","user":"x"} gives "unknown field `user`, expected `username`
            // or `password`" and not a missing `username`.
            if (!known) return fail("unknown field `" + shown(key) + "`, expected " + expected);
            if (!got) return fail(std::move(got.error()));
        }
        std::optional<std::string_view> missing;
        for_members<A>([&](std::size_t i, const auto& m) {
            if (!missing && !present[i]) missing = m.name;
        });
        if (missing) return fail("missing field `" + std::string(*missing) + "`");
        return action;
    }
}

using Reader = std::expected<Action, std::string> (*)(const json::object&);

// Built over the same index sequence as `kinds`, so the position where `read` finds a name is the
// position of its reader.
constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, kind_count>{&read_as<Alternative<I>>...};
}
(std::make_index_sequence<kind_count>{});

}  // namespace

std::expected<Action, std::string> read(const json::value& value) {
    const json::object* object = value.if_object();
    if (!object) return wrong_type(value, "internally tagged enum Action");
    const json::value* tag = object->if_contains("kind");
    if (!tag) return fail("missing field `kind`");
    const json::string* name = tag->if_string();
    if (!name) return wrong_type(*tag, "variant identifier");

    std::size_t index = 0;
    while (index < kinds.size() && kinds[index] != std::string_view(*name)) ++index;
    if (index == kinds.size()) {
        static const std::string expected = expected_names(kinds);
        return fail("unknown variant `" + shown(*name) + "`, expected " + expected);
    }
    return readers[index](*object);
}

namespace {

// The escaped form of each byte in a JSON string as boost::json writes it:
// quotes, backslashes and control characters escaped (the short forms where
// JSON has them), all else as is. 0: the byte itself; 'u': \u00XX.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['"'] = '"';
    table['\\'] = '\\';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

// Whether any of the eight bytes at `at` is one that `escapes` names: one
// below 0x20, a quote or a backslash. Most of a view's text has none, and is
// passed over eight bytes at a time.
bool escaped_among_eight(const char* at) {
    // Works on all eight bytes at once and leaves the top bit set in a byte that matches.
    // Subtracting 0x20 from 0x1F gives 0xFF, top bit set; `~w` excludes bytes from 0x80 up, and
    // the XOR turns a quote or backslash into zero for `zero`. A borrow can also mark the byte
    // above a match, but it starts only at a real match, so comparing the whole with 0 stays
    // exact.
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::uint64_t w;
    // Copied because `at` need not be aligned; eight readable bytes are required. Byte order does
    // not matter, as only the presence of a match is asked for.
    std::memcpy(&w, at, sizeof w);
    const auto zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    return (((w - ones * 0x20) & ~w & highs) | zero(w ^ (ones * '"')) | zero(w ^ (ones * '\\'))) !=
           0;
}

// Counts the bytes a view's text takes, for one allocation of its exact size.
struct Measure {
    std::size_t size = 0;
    void raw(std::string_view text) { size += text.size(); }
    void string(std::string_view text) {
        // The two quotes and one byte per character; `count` adds only what escaping costs on top.
        // For `a"b` that is 3 + 2 + 1 = 6, the length of `"a\"b"`.
        size += text.size() + 2;
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8)
            if (escaped_among_eight(text.data() + i)) count(text.substr(i, 8));
        // The last bytes, fewer than eight, cannot go through the eight-byte test and are always
        // counted singly.
        count(text.substr(i));
    }
    void count(std::string_view text) {
        for (const char c : text)
            if (const char e = escapes[static_cast<unsigned char>(c)]) size += e == 'u' ? 5 : 1;
    }
};

// Writes the text into room that Measure counted.
struct Put {
    // The next byte to write. Nothing here checks for the end of the room, so a change to what
    // `Put` writes needs the same change in `Measure`.
    char* at;
    void raw(std::string_view text) {
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    }
    void string(std::string_view text) {
        static constexpr char digits[] = "0123456789abcdef";
        *at++ = '"';
        // Start of the run that needs no escaping and is not copied yet. For `ab`, a newline and
        // `cd`, "ab" is copied at the newline, `plain` moves to 3, and "cd" follows after the
        // loop.
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i % 8 == 0 && i + 8 <= text.size() && !escaped_among_eight(text.data() + i)) {
                // Seven, as the loop's own increment adds the eighth. A group with a match is
                // walked byte by byte until `i` is again a multiple of eight.
                i += 7;
                continue;
            }
            const auto c = static_cast<unsigned char>(text[i]);
            const char e = escapes[c];
            if (!e) continue;
            raw(text.substr(plain, i - plain));
            plain = i + 1;
            *at++ = '\\';
            *at++ = e;
            if (e == 'u') {
                *at++ = '0';
                *at++ = '0';
                *at++ = digits[c >> 4];
                *at++ = digits[c & 15];
            }
        }
        raw(text.substr(plain));
        *at++ = '"';
    }
};

// One template for both passes keeps the count and the output in step. What it emits must depend
// on the view alone. Fixed pieces go through `raw` and must already be valid JSON; text from the
// view goes through `string`.
template <typename Out>
void write_view(Out& out, const View& view) {
    out.raw("{\"username\":");
    out.string(view.username);
    out.raw(",\"name\":");
    out.string(view.name);
    out.raw(",\"active\":");
    out.string(view.active);
    out.raw(",\"workspaces\":[");
    for (std::size_t i = 0; i < view.workspaces.size(); ++i) {
        const auto& w = view.workspaces[i];
        out.raw(i ? ",{\"id\":" : "{\"id\":");
        out.string(w.id);
        out.raw(",\"name\":");
        out.string(w.name);
        out.raw(",\"role\":");
        out.string(w.role);
        out.raw("}");
    }
    out.raw("],\"shortcuts\":[");
    for (std::size_t i = 0; i < view.shortcuts.size(); ++i) {
        if (i) out.raw(",");
        out.string(view.shortcuts[i]);
    }
    out.raw("],\"activity\":[");
    for (std::size_t i = 0; i < view.activity.size(); ++i) {
        const auto& e = view.activity[i];
        out.raw(i ? ",{\"event\":" : "{\"event\":");
        out.string(e.event);
        out.raw(",\"timestamp\":");
        // Room for any 64-bit integer, which takes at most 20 characters with its sign. The number
        // is written without quotes.
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, e.timestamp).ptr;
        out.raw(std::string_view(digits, end));
        out.raw("}");
    }
    out.raw("]}");
}

}  // namespace

// Written straight to text, measured first and then written into one
// allocation of that size: building a JSON tree first cost several times as
// much for the same bytes, and appending piece by piece twice as much again
// for a view of many workspaces.
std::string write(const View& view) {
    Measure measure;
    write_view(measure, view);
    std::string out;
    // Hands out the room without filling it with zeros first. The returned size becomes the
    // string's length, so the second pass must have written exactly the bytes counted, from a view
    // unchanged in between.
    out.resize_and_overwrite(measure.size, [&](char* room, std::size_t size) {
        Put put{room};
        write_view(put, view);
        return size;
    });
    return out;
}

std::string write(const std::optional<View>& view) {
    return view ? write(*view) : "null";
}

std::string write(Error error) {
    // The codes consist of lowercase letters only, so they need quotes but no escaping.
    std::string out = "\"";
    out += code(error);
    out += '"';
    return out;
}

std::string json_text(std::string_view text) {
    return boost::json::serialize(boost::json::string(text));
}

}  // namespace tovik::model
