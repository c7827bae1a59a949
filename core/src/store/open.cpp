#include "store/open.hpp"

#include "store/sqlite.hpp"
#include "tovik/address.hpp"
#include "tovik/core.hpp"
#include "tovik/text.hpp"

#include <utility>

namespace tovik::store {

std::expected<Backend, std::string> sqlite_backend(std::string path,
                                                   std::chrono::milliseconds busy) {
    if (path.empty()) return std::unexpected("no file name in the address");
    Backend backend;
    // One connection: SQLite runs one write at a time in any case.
    backend.settings.connections = 1;
    backend.file = true;
    backend.opener = [path = std::move(path), busy](Clock::time_point) {
        return open_sqlite(path, busy);
    };
    return backend;
}

std::expected<Backend, std::string> backend(std::string_view address,
                                            std::chrono::milliseconds busy) {
    if (address.starts_with(sqlite_scheme)) {
        auto rest = address.substr(sqlite_scheme.size());
        auto question = rest.find('?');
        auto path = percent_decoded(rest.substr(0, question));
        if (!path || path->empty()) return std::unexpected("no file name in the address");
        // mode=rwc (read, write, create) is the only parameter understood.
        if (question != std::string_view::npos && rest.substr(question + 1) != "mode=rwc")
            return std::unexpected("the address's only parameter can be mode=rwc");
        return sqlite_backend(std::move(*path), busy);
    }
    if (!postgres_uri(address) && address.find('=') == std::string_view::npos)
        return std::unexpected("not a sqlite: or postgresql:// address");
    if (!postgres_available()) return std::unexpected("this build has no PostgreSQL support");
    // Read first in words of ours: libpq's own complaint may quote the address.
    if (auto read = read_postgres_address(address); !read)
        return std::unexpected("the PostgreSQL address: " + read.error());
    Backend backend;
    backend.settings.connections = Core::postgres_connections;
    // A database server may be full or away for a while; and a round trip
    // to it costs more than the rare action that meets a connection
    // that died since it was given back (which then runs again).
    backend.settings.retry_opening = true;
    backend.settings.fresh = std::chrono::seconds(1);
    backend.opener = [text = std::string(address), busy](Clock::time_point deadline) {
        return open_postgres(text, busy, deadline);
    };
    return backend;
}

}  // namespace tovik::store
