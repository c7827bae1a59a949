// Wire model: the only shapes that cross between the page and the core, with
// their JSON reader and writer. The types are plain values; the functions keep
// no state and may be called from any thread.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovik {

// Failure codes, in their fixed order. On the wire each is a bare JSON string.
enum class Error { invalid, credentials, taken, unauthorized, forbidden, busy, internal };

struct Workspace {
    std::string id;
    std::string name;
    std::string role;
    bool operator==(const Workspace&) const = default;
};

struct Event {
    std::string event;
    std::int64_t timestamp = 0;
    bool operator==(const Event&) const = default;
};

struct View {
    std::string username;
    std::string name;  // display name
    std::string active;
    std::vector<Workspace> workspaces;
    std::vector<std::string> shortcuts;
    std::vector<Event> activity;
    bool operator==(const View&) const = default;
};

namespace action {
struct Current {};
struct Register {
    std::string username, password, name, workspace;
};
struct Login {
    std::string username, password;
};
struct Logout {};
struct Profile {
    std::string name;
};
struct Create {
    std::string name;
};
struct Switch {
    std::string id;
};
struct Rename {
    std::string id, name;
};
struct Shortcuts {
    std::string id;
    std::vector<std::string> pages;
};
}  // namespace action

// One request from the page; alternatives in the fixed order of the kinds.
using Action =
    std::variant<action::Current, action::Register, action::Login, action::Logout, action::Profile,
                 action::Create, action::Switch, action::Rename, action::Shortcuts>;

// A failure as the engine gives it: the code a client is told and, for the
// operator's log alone, its cause in words, filled in where the failure was
// met ("SQLite 1: no such table: sessions in \"SELECT ...\"") and carried up
// with it; empty when the code says all. Never written to the wire; a cause
// holds no value bound to a statement. It reads as its code, so comparisons
// and switches on it see the code.
struct Failure {
    Failure(Error code) : error(code) {}  // a code without words
    Failure(Error code, std::string why) : error(code), cause(std::move(why)) {}
    operator Error() const { return error; }

    Error error;
    std::string cause;
};

// What one execute gives: a view, no view (nobody signed in), or a failure.
using Outcome = std::expected<std::optional<View>, Failure>;

namespace model {

// "invalid", "credentials", ...
std::string_view code(Error error);

// The kind's name as the page writes it: "current", "register", ...
std::string_view kind(const Action& action);

// Parses JSON text as boost::json::parse does, except that an object anywhere
// in it that repeats a member name is refused with "duplicate field `{name}`":
// readers that keep the first or the last of the two would disagree on what a
// request means. Other failures give the parser's own message.
std::expected<boost::json::value, std::string> parse(std::string_view text);

// Reads an Action from a parsed JSON value. A failure is a one-line English text,
// never an Error: the core does not see malformed requests.
std::expected<Action, std::string> read(const boost::json::value& value);

// Compact JSON: members in their fixed order, non-ASCII written as UTF-8.
std::string write(const View& view);
// A view, or `null` when there is none.
std::string write(const std::optional<View>& view);
// The code as a JSON string, for example "busy" with its quotes.
std::string write(Error error);
// Any text as a JSON string, quoted and escaped.
std::string json_text(std::string_view text);

}  // namespace model
}  // namespace tovik
