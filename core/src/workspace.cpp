/*
 * Runs the store statements that create a workspace, log an activity entry, assemble a member's
 * view and replace a workspace's shortcuts. create and personalize both end in record, so a change
 * and its log entry succeed or fail as one result. Store failures are moved up unchanged, while
 * refusals made here are plain Error values. view fills one View from row callbacks and learns
 * from those same rows whether the account may see it.
 */
#include "workspace.hpp"

#include "store/connection.hpp"
#include "tovik/auth.hpp"

#include <algorithm>
#include <array>

namespace tovik::workspace {

std::expected<std::string, Failure> create(store::Connection& c, std::string_view account,
                                           std::string_view name, std::size_t most) {
    std::string id = auth::random();
    // The label is a view into `name`, trimmed but not copied, so `name` has to stay alive until
    // the insert below has run.
    auto label = auth::label(name);
    if (!label) return std::unexpected(label.error());
    std::int64_t belongs = 0;
    auto counted = c.one(
        "SELECT count(*) FROM memberships WHERE account_id=$1",
        [&](const store::Row& row) { belongs = row.integer(0); }, account);
    if (!counted) return std::unexpected(std::move(counted.error()));
    // Refuses at the limit, not past it: with `most` 3, an account in two workspaces may create a
    // third, and one in three may not. Memberships of every role count.
    if (static_cast<std::size_t>(belongs) >= most) return std::unexpected(Error::forbidden);
    auto made = c.run("INSERT INTO workspaces(id,name) VALUES ($1,$2)", id, *label);
    // `made` keeps the first failure, so the membership insert is skipped when the workspace
    // insert failed.
    if (made)
        made = c.run("INSERT INTO memberships(account_id,workspace_id,role) VALUES ($1,$2,'owner')",
                     account, id);
    if (!made) return std::unexpected(std::move(made.error()));
    if (auto done = record(c, id, created); !done) return std::unexpected(std::move(done.error()));
    return id;
}

std::expected<void, Failure> record(store::Connection& c, std::string_view workspace,
                                    std::string_view event) {
    std::string id = auth::random();
    auto now = auth::now();
    // Without a clock reading no row is written, and the caller gets `internal`.
    if (!now) return std::unexpected(Error::internal);
    if (auto done = c.run("INSERT INTO activity(id,workspace_id,event,created_at) VALUES "
                          "($1,$2,$3,$4)",
                          id, workspace, event, *now);
        !done)
        return std::unexpected(std::move(done.error()));
    return {};
}

std::expected<View, Failure> view(store::Connection& c, std::string_view account,
                                  std::string_view active) {
    View v;
    auto person = [&](const store::Row& row) {
        v.username = row.text(0);
        v.name = row.text(1);
    };
    bool member = false;
    auto space = [&](const store::Row& row) {
        auto& w = v.workspaces.emplace_back();
        w.id = row.text(0);
        w.name = row.text(1);
        w.role = row.text(2);
        auto list = row.text(3);
        // Shortcuts are taken from the active workspace alone. Finding its row among the account's
        // own workspaces is also the proof of membership.
        if (member || w.id != active) return;
        member = true;
        // Keeps empty pieces; stored lists never hold them.
        for (std::size_t start = 0;;) {
            auto comma = list.find(',', start);
            // For "files,inbox" the comma is at 5, giving "files" and a new start of 6. On the
            // last piece `comma` is npos, and substr cuts the oversized length to what remains.
            v.shortcuts.emplace_back(list.substr(start, comma - start));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
    };
    auto event = [&](const store::Row& row) {
        v.activity.push_back({std::string(row.text(0)), row.integer(1)});
    };
    // Three reads that need no answer of each other's: one round trip where
    // the store can.
    std::size_t spaces = 0, events = 0;
    store::Batch reads;
    reads.one("SELECT username,display_name FROM accounts WHERE id=$1", person, account)
        .each(spaces, c.dialect().workspaces(), space, account)
        .each(events,
              "SELECT event,created_at FROM activity WHERE workspace_id=$1 "
              "ORDER BY created_at DESC,id DESC LIMIT 5",
              event, active);
    if (auto read = c.run_all(reads); !read) return std::unexpected(std::move(read.error()));
    // The activity was read before membership was known, so returning here is what keeps another
    // workspace's entries from the caller.
    if (!member) return std::unexpected(Error::forbidden);
    // By name, then id, byte by byte as both stores compare these columns:
    // cheaper here than in the store's sorter, on the one store connection.
    std::sort(v.workspaces.begin(), v.workspaces.end(), [](const auto& a, const auto& b) {
        // Equal names fall back to the id, which gives a fixed order although std::sort is not
        // stable.
        if (int by = a.name.compare(b.name)) return by < 0;
        return a.id < b.id;
    });
    v.active = active;
    return v;
}

std::expected<void, Failure> personalize(store::Connection& c, std::string_view workspace,
                                         std::span<const std::string> pages) {
    static constexpr std::array<std::string_view, 9> allowed = {"apps",   "files",    "documents",
                                                                "inbox",  "calendar", "projects",
                                                                "social", "business", "finance"};
    if (pages.empty() || pages.size() > 4) return std::unexpected(Error::invalid);
    std::string joined;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const auto& page = pages[i];
        // The second search covers only the pages before this one: in files, inbox, files the
        // third matches the first and is refused. Allowed names contain no comma, so view can
        // split the joined list again.
        if (std::find(allowed.begin(), allowed.end(), page) == allowed.end() ||
            std::find(pages.begin(), pages.begin() + i, page) != pages.begin() + i)
            return std::unexpected(Error::invalid);
        if (i) joined += ',';
        joined += page;
    }
    if (auto done = c.run("UPDATE workspaces SET shortcuts=$1 WHERE id=$2", joined, workspace);
        !done)
        return std::unexpected(std::move(done.error()));
    return record(c, workspace, updated);
}

}  // namespace tovik::workspace
