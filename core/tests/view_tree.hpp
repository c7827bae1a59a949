// The signed-in view as a JSON tree serialised by the library: the bytes the
// direct writer must give. Shared by the model test and the writer benchmark.
#pragma once

#include "tovik/model.hpp"

#include <boost/json.hpp>

#include <string>

namespace tovik::testing {

inline std::string tree(const View& view) {
    namespace json = boost::json;
    json::array workspaces, shortcuts, activity;
    for (const auto& w : view.workspaces)
        workspaces.push_back(json::object{{"id", w.id}, {"name", w.name}, {"role", w.role}});
    for (const auto& page : view.shortcuts) shortcuts.push_back(json::string(page));
    for (const auto& e : view.activity)
        activity.push_back(json::object{{"event", e.event}, {"timestamp", e.timestamp}});
    json::object out;
    out["username"] = view.username;
    out["name"] = view.name;
    out["active"] = view.active;
    out["workspaces"] = std::move(workspaces);
    out["shortcuts"] = std::move(shortcuts);
    out["activity"] = std::move(activity);
    return json::serialize(out);
}

}  // namespace tovik::testing
