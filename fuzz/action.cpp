// Fuzz target: any bytes through the JSON parser and the Action reader. Besides
// "no crash, no hang" it checks that a failure is one line of text, that a read
// Action written back as JSON reads as the same Action, and that the view writer
// gives JSON that carries the same texts. Also the credential rules' UTF-8
// decoding, on the raw bytes.
//
// Replay: fuzz_action FILE...
#include "tovik/auth.hpp"
#include "tovik/model.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

namespace {

namespace json = boost::json;
using namespace tovik;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "fuzz_action: %s\n", what);
    std::abort();
}

// The Action as the page would send it, members in their fixed order.
json::object to_json(const Action& action) {
    json::object out;
    out["kind"] = model::kind(action);
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, action::Register>) {
                out["username"] = a.username;
                out["password"] = a.password;
                out["name"] = a.name;
                out["workspace"] = a.workspace;
            } else if constexpr (std::is_same_v<A, action::Login>) {
                out["username"] = a.username;
                out["password"] = a.password;
            } else if constexpr (std::is_same_v<A, action::Profile> ||
                                 std::is_same_v<A, action::Create>) {
                out["name"] = a.name;
            } else if constexpr (std::is_same_v<A, action::Switch>) {
                out["id"] = a.id;
            } else if constexpr (std::is_same_v<A, action::Rename>) {
                out["id"] = a.id;
                out["name"] = a.name;
            } else if constexpr (std::is_same_v<A, action::Shortcuts>) {
                out["id"] = a.id;
                json::array pages;
                for (const auto& p : a.pages) pages.emplace_back(p);
                out["pages"] = std::move(pages);
            }
        },
        action);
    return out;
}

// A view made of the action's texts, so that the writer sees fuzzed strings.
View to_view(const json::object& action) {
    View view;
    view.username = action.at("kind").as_string();
    for (const auto& member : action) {
        if (member.value().is_string()) {
            const std::string text(member.value().as_string());
            view.name += text;
            view.workspaces.push_back({text, std::string(member.key()), "owner"});
            view.activity.push_back({text, static_cast<std::int64_t>(text.size()) - 1});
        } else {
            for (const auto& page : member.value().as_array()) {
                view.shortcuts.emplace_back(page.as_string());
            }
        }
    }
    view.active = view.workspaces.empty() ? "" : view.workspaces.front().id;
    return view;
}

void check_view(const View& view) {
    const std::string text = model::write(view);
    boost::system::error_code ec;
    const json::value back = json::parse(text, ec);
    if (ec || !back.is_object()) fault("the view writer gave text that is not JSON");
    const json::object& o = back.as_object();
    if (o.size() != 6 || o.begin()->key() != "username") fault("view members out of order");
    if (o.at("username").as_string() != view.username || o.at("name").as_string() != view.name) {
        fault("view texts changed on the way");
    }
    const auto& workspaces = o.at("workspaces").as_array();
    if (workspaces.size() != view.workspaces.size()) fault("workspaces lost");
    for (std::size_t i = 0; i < workspaces.size(); ++i) {
        if (workspaces[i].at("id").as_string() != view.workspaces[i].id ||
            workspaces[i].at("name").as_string() != view.workspaces[i].name) {
            fault("workspace texts changed on the way");
        }
    }
    const auto& activity = o.at("activity").as_array();
    for (std::size_t i = 0; i < activity.size(); ++i) {
        if (activity[i].at("timestamp").as_int64() != view.activity[i].timestamp) {
            fault("timestamp changed on the way");
        }
    }
    if (o.at("shortcuts").as_array().size() != view.shortcuts.size()) fault("shortcuts lost");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The UTF-8 rules on arbitrary bytes: a label is a view into its argument.
    if (auto label = auth::label(input)) {
        if (label->data() < input.data() || label->data() + label->size() > input.data() + size) {
            fault("label outside its argument");
        }
    }
    if (auto name = auth::username(input); name && (name->size() < 3 || name->size() > 40)) {
        fault("username of a forbidden length");
    }

    // Our parser refuses repeated names and otherwise agrees with the library's
    // (compared as text: the library reads some numbers, 0e401 say, as NaN).
    boost::system::error_code ec;
    const json::value library = json::parse(input, ec);
    auto parsed = model::parse(input);
    if (parsed && (ec || json::serialize(*parsed) != json::serialize(library)))
        fault("parse disagrees with boost::json::parse");
    if (!parsed && !ec && !parsed.error().starts_with("duplicate field `")) {
        fault("parse refuses what boost::json::parse reads");
    }
    if (!parsed) return 0;
    const json::value& value = *parsed;
    auto action = model::read(value);
    if (!action) {
        const std::string& text = action.error();
        if (text.empty() || text.find_first_of("\r\n") != std::string::npos) {
            fault("a reading failure that is not one line");
        }
        return 0;
    }
    const std::string_view kind = model::kind(*action);
    const json::object canonical = to_json(*action);
    auto again = model::read(canonical);
    if (!again || model::kind(*again) != kind || to_json(*again) != canonical) {
        fault("a read Action does not read back as itself");
    }
    check_view(to_view(canonical));
    std::optional<View> none;
    if (model::write(none) != "null") fault("no view is not null");
    return 0;
}
