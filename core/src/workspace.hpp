// Store operations shared by the actions: workspace creation, the activity log,
// view assembly and quick-access lists. Each runs on the caller's transaction
// and never commits or rolls back; the caller keeps or discards the work whole.
#pragma once

#include "tovik/model.hpp"

#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace tovik {

namespace store {
class Connection;
}

namespace workspace {

inline constexpr std::string_view created = "Workspace created";
inline constexpr std::string_view renamed = "Workspace renamed";
inline constexpr std::string_view updated = "Shortcuts updated";

// A new workspace named `name` (checked as a label) with `account` as its owner
// and the entry "Workspace created". Gives the workspace's identifier;
// `forbidden` when the account already belongs to `most` workspaces, which
// bounds what one account's every view and action costs the store.
std::expected<std::string, Failure> create(
    store::Connection& connection, std::string_view account, std::string_view name,
    std::size_t most = std::numeric_limits<std::size_t>::max());

// Appends an activity entry stamped with the current second.
std::expected<void, Failure> record(store::Connection& connection, std::string_view workspace,
                                    std::string_view event);

// The view of `account` with `active` as its active workspace; `forbidden` when
// the account is not a member of it.
std::expected<View, Failure> view(store::Connection& connection, std::string_view account,
                                  std::string_view active);

// Replaces the quick-access list (1 to 4 distinct allowed pages) and records
// "Shortcuts updated".
std::expected<void, Failure> personalize(store::Connection& connection, std::string_view workspace,
                                         std::span<const std::string> pages);

}  // namespace workspace
}  // namespace tovik
