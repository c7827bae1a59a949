/*
 * Answers both address functions with fixed texts and ignores the argument, so nothing from an
 * address can reach a log here.
 */
#include "tovik/address.hpp"

namespace tovik {

std::expected<PostgresAddress, std::string> read_postgres_address(std::string_view) {
    return std::unexpected("this build has no PostgreSQL support");
}

std::string describe_postgres_address(std::string_view) {
    return "PostgreSQL (this build has no PostgreSQL support)";
}

}  // namespace tovik
