/*
 * Defines the functions of postgres.hpp without needing libpq, so callers link unchanged and meet
 * the refusal at run time.
 */
#include "store/postgres.hpp"

namespace tovik::store {

bool postgres_available() {
    return false;
}

std::expected<std::unique_ptr<Connection>, Failure> open_postgres(const std::string&,
                                                                  std::chrono::milliseconds,
                                                                  Clock::time_point) {
    // The same failure for every address, malformed or not, returned at once whatever the
    // deadline.
    return std::unexpected(Failure{Error::internal, "this build has no PostgreSQL support"});
}

}  // namespace tovik::store
