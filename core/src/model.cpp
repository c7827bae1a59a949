#include "tovik/model.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <charconv>
#include <cstdio>
#include <unordered_set>
#include <utility>
#include <vector>

namespace json = boost::json;

namespace tovik::model {
namespace {

constexpr std::array<std::string_view, 7> codes = {
    "invalid", "credentials", "taken", "unauthorized", "forbidden", "busy", "internal",
};

// In the order of the Action alternatives.
constexpr std::array<std::string_view, 9> kinds = {
    "current", "register", "login", "logout", "profile", "create", "switch", "rename", "shortcuts",
};

// The members a kind requires, in the order missing ones are reported, and the
// wording of the unknown-field text. `pages` is the only sequence.
struct Members {
    std::array<std::string_view, 4> names;
    std::size_t count;
    std::string_view expected;
};

constexpr Members members_of(std::size_t kind) {
    switch (kind) {
        case 1:
            return {{"username", "password", "name", "workspace"},
                    4,
                    "one of `username`, `password`, `name`, `workspace`"};
        case 2:
            return {{"username", "password"}, 2, "`username` or `password`"};
        case 4:
        case 5:
            return {{"name"}, 1, "`name`"};
        case 6:
            return {{"id"}, 1, "`id`"};
        case 7:
            return {{"id", "name"}, 2, "`id` or `name`"};
        case 8:
            return {{"id", "pages"}, 2, "`id` or `pages`"};
        default:
            return {{}, 0, ""};
    }
}

// A name as received, with control characters escaped so the text stays one line.
std::string shown(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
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
            auto result = std::to_chars(buffer, buffer + sizeof buffer, value.get_double());
            return "floating point `" + std::string(buffer, result.ptr) + "`";
        }
        case json::kind::string:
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
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    using error_code = boost::system::error_code;
    using string_view = json::string_view;

    json::value_stack stack;
    std::optional<std::string> duplicate;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) {
        // Sets are kept for reuse: most requests are one small object.
        if (depth_ == names_.size()) names_.emplace_back();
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
        if (!names_[depth_ - 1].insert(key_).second) {
            duplicate = std::move(key_);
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
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    std::vector<std::unordered_set<std::string>> names_;
    std::size_t depth_ = 0;
    std::string key_;
};

}  // namespace

std::expected<json::value, std::string> parse(std::string_view text) {
    json::basic_parser<Builder> parser{json::parse_options{}};
    parser.handler().stack.reset();
    boost::system::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used < text.size()) ec = json::error::extra_data;
    if (auto& name = parser.handler().duplicate)
        return fail("duplicate field `" + shown(*name) + "`");
    if (ec) return fail(ec.message());
    return parser.handler().stack.release();
}

std::string_view code(Error error) {
    const auto index = static_cast<std::size_t>(error);
    return index < codes.size() ? codes[index] : "internal";
}

std::string_view kind(const Action& action) {
    return kinds[action.index()];
}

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
        return fail("unknown variant `" + shown(*name) +
                    "`, expected one of `current`, `register`, `login`, `logout`, `profile`, "
                    "`create`, `switch`, `rename`, `shortcuts`");
    }
    if (index == 0) return action::Current{};
    if (index == 3) return action::Logout{};

    const Members members = members_of(index);
    std::array<std::optional<std::string>, 4> texts;
    std::optional<std::vector<std::string>> pages;
    for (const auto& member : *object) {
        const std::string_view key = member.key();
        if (key == "kind") continue;
        std::size_t slot = 0;
        while (slot < members.count && members.names[slot] != key) ++slot;
        if (slot == members.count) {
            return fail("unknown field `" + shown(key) + "`, expected " +
                        std::string(members.expected));
        }
        const json::value& item = member.value();
        if (key == "pages") {
            const json::array* list = item.if_array();
            if (!list) return wrong_type(item, "a sequence");
            std::vector<std::string> read_pages;
            read_pages.reserve(list->size());
            for (const auto& page : *list) {
                const json::string* text = page.if_string();
                if (!text) return wrong_type(page, "a string");
                read_pages.emplace_back(*text);
            }
            pages = std::move(read_pages);
            continue;
        }
        const json::string* text = item.if_string();
        if (!text) return wrong_type(item, "a string");
        texts[slot] = std::string(*text);
    }
    for (std::size_t slot = 0; slot < members.count; ++slot) {
        const bool present =
            members.names[slot] == "pages" ? pages.has_value() : texts[slot].has_value();
        if (!present) return fail("missing field `" + std::string(members.names[slot]) + "`");
    }

    auto take = [&](std::size_t slot) { return std::move(*texts[slot]); };
    switch (index) {
        case 1:
            return action::Register{take(0), take(1), take(2), take(3)};
        case 2:
            return action::Login{take(0), take(1)};
        case 4:
            return action::Profile{take(0)};
        case 5:
            return action::Create{take(0)};
        case 6:
            return action::Switch{take(0)};
        case 7:
            return action::Rename{take(0), take(1)};
        default:
            return action::Shortcuts{take(0), std::move(*pages)};
    }
}

namespace {

// A JSON string as boost::json writes it: quotes, backslashes and control
// characters escaped (the short forms where JSON has them), all else as is.
void append_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        out += '\\';
        switch (c) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '\b':
                out += 'b';
                break;
            case '\f':
                out += 'f';
                break;
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case '\t':
                out += 't';
                break;
            default:
                out += "u00";
                out += digits[c >> 4];
                out += digits[c & 15];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

void append_member(std::string& out, std::string_view name, std::string_view text) {
    out += '"';
    out += name;
    out += "\":";
    append_string(out, text);
}

}  // namespace

// Written straight to text: building a JSON tree first cost several times as
// much for the same bytes.
std::string write(const View& view) {
    std::size_t size = 96 + view.username.size() + view.name.size() + view.active.size();
    for (const auto& w : view.workspaces) size += 32 + w.id.size() + w.name.size() + w.role.size();
    for (const auto& page : view.shortcuts) size += 3 + page.size();
    for (const auto& e : view.activity) size += 40 + e.event.size();
    std::string out;
    out.reserve(size);
    out += '{';
    append_member(out, "username", view.username);
    out += ',';
    append_member(out, "name", view.name);
    out += ',';
    append_member(out, "active", view.active);
    out += ",\"workspaces\":[";
    for (std::size_t i = 0; i < view.workspaces.size(); ++i) {
        const auto& w = view.workspaces[i];
        out += i ? ",{" : "{";
        append_member(out, "id", w.id);
        out += ',';
        append_member(out, "name", w.name);
        out += ',';
        append_member(out, "role", w.role);
        out += '}';
    }
    out += "],\"shortcuts\":[";
    for (std::size_t i = 0; i < view.shortcuts.size(); ++i) {
        if (i) out += ',';
        append_string(out, view.shortcuts[i]);
    }
    out += "],\"activity\":[";
    for (std::size_t i = 0; i < view.activity.size(); ++i) {
        const auto& e = view.activity[i];
        out += i ? ",{" : "{";
        append_member(out, "event", e.event);
        out += ",\"timestamp\":";
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, e.timestamp).ptr;
        out.append(digits, end);
        out += '}';
    }
    out += "]}";
    return out;
}

std::string write(const std::optional<View>& view) {
    return view ? write(*view) : "null";
}

std::string write(Error error) {
    std::string out = "\"";
    out += code(error);
    out += '"';
    return out;
}

}  // namespace tovik::model
