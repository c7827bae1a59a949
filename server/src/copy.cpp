/*
 * Runs the core's store copy and reports it as one log line and an exit status, a failure's cause
 * first being cut down by failure_line.
 */
#include "copy.hpp"

#include "tovik/address.hpp"
#include "tovik/copy.hpp"

#include <array>

namespace tovik::server {

std::string failure_line(std::string_view cause) {
    // libpq puts each further field after a line break (which may already be
    // folded to a space), its name followed by two spaces.
    static constexpr std::array<std::string_view, 4> fields = {
        "DETAIL:  ", "HINT:  ", "CONTEXT:  ", "QUERY:  "};
    std::string line;
    for (std::size_t i = 0; i < cause.size(); ++i) {
        char c = cause[i];
        bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        // A run of blanks adds one space and leading blanks add none, so `line` never holds two
        // spaces together.
        if (space) {
            if (!line.empty() && line.back() != ' ') line += ' ';
            continue;
        }
        // A field name counts only after a blank, and is sought in `cause` because `line` has lost
        // its double space: "duplicate key\nDETAIL:  Key (a)=(1)" gives "duplicate key ", trimmed
        // below. A cause that opens with a field name keeps it, `line` being still empty.
        if (!line.empty() && line.back() == ' ') {
            auto rest = cause.substr(i);
            bool further = false;
            for (auto field : fields) further = further || rest.starts_with(field);
            if (further) break;
        }
        line += c;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

int copy_store(const std::filesystem::path& from, const std::string& to, const Log& log) {
    auto copied = tovik::copy_store(from, to);
    if (!copied) {
        log.error("copy-store failed, nothing was copied: " + failure_line(copied.error().cause));
        return 1;
    }
    log.notice("copied " + from.string() + " to " + describe_postgres_address(to) + ": " +
               std::to_string(copied->accounts) + " accounts, " +
               std::to_string(copied->workspaces) + " workspaces, " +
               std::to_string(copied->memberships) + " memberships, " +
               std::to_string(copied->sessions) + " sessions, " + std::to_string(copied->activity) +
               " activity entries");
    return 0;
}

}  // namespace tovik::server
