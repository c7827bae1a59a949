#include "copy.hpp"

#include "tovik/address.hpp"
#include "tovik/copy.hpp"

namespace tovik::server {

int copy_store(const std::filesystem::path& from, const std::string& to, const Log& log) {
    std::string cause;
    auto copied = tovik::copy_store(from, to, cause);
    if (!copied) {
        // libpq's messages run over several lines; the log keeps one per entry.
        for (char& c : cause)
            if (c == '\n' || c == '\r') c = ' ';
        log.error("copy-store failed, nothing was copied: " + cause);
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
