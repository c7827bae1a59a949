// For suites that need a real PostgreSQL server: the address of the one that
// tools/test-postgres started for the run (the fixture `postgres`, whose file
// TOVIK_TEST_POSTGRES names), and scratch databases on it, each dropped again.
// TOVIK_REQUIRE_POSTGRES skips a test when no server is there, and fails it
// under CI=true, where one must be. postgres_admin() may be called from any
// thread; a ScratchDatabase belongs to one.
#pragma once

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tovik::testing {

// The libpq address (a postgresql:// URI) of the server's `postgres`
// database, as superuser; empty when no server was started for the run.
inline std::optional<std::string> postgres_admin() {
    const char* file = std::getenv("TOVIK_TEST_POSTGRES");
    if (!file || !*file) return std::nullopt;
    std::ifstream in(file);
    std::string address;
    if (!std::getline(in, address) || address.empty()) return std::nullopt;
    return address;
}

inline bool running_in_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) == "true";
}

// The admin address with the database `name` in place of `postgres`.
inline std::string postgres_address(const std::string& admin, const std::string& name) {
    static constexpr std::string_view database = "/postgres?";
    auto at = admin.find(database);
    if (at == std::string::npos) throw std::runtime_error("not a test server address: " + admin);
    return admin.substr(0, at) + "/" + name + "?" + admin.substr(at + database.size());
}

namespace postgres_detail {

struct Finish {
    void operator()(PGconn* connection) const { PQfinish(connection); }
};
struct Clear {
    void operator()(PGresult* result) const { PQclear(result); }
};

// Runs one statement as the superuser; the error text when it fails.
inline std::optional<std::string> execute(const std::string& admin, const std::string& sql) {
    std::unique_ptr<PGconn, Finish> connection(PQconnectdb(admin.c_str()));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK)
        return connection ? PQerrorMessage(connection.get()) : "out of memory";
    std::unique_ptr<PGresult, Clear> result(PQexec(connection.get(), sql.c_str()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) return PQerrorMessage(connection.get());
    return std::nullopt;
}

}  // namespace postgres_detail

// A fresh, empty database t_<16 hex digits> on the server, dropped (its
// connections ended) when this goes.
class ScratchDatabase {
  public:
    explicit ScratchDatabase(std::string admin) : admin_(std::move(admin)) {
        std::random_device random;
        std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
        name_ = std::string("t_") + hex;
        address_ = postgres_address(admin_, name_);
        if (auto error = postgres_detail::execute(admin_, "CREATE DATABASE " + name_))
            throw std::runtime_error("CREATE DATABASE " + name_ + ": " + *error);
    }
    ~ScratchDatabase() {
        if (auto error = postgres_detail::execute(
                admin_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"))
            ADD_FAILURE() << "DROP DATABASE " << name_ << ": " << *error;
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    // Its libpq address, as the server's superuser.
    const std::string& address() const { return address_; }
    const std::string& name() const { return name_; }

  private:
    std::string admin_;
    std::string name_;
    std::string address_;
};

}  // namespace tovik::testing

// In a test's body or SetUp(): skips the test when no PostgreSQL server is
// there, or fails it under CI=true.
#define TOVIK_REQUIRE_POSTGRES()                                                     \
    do {                                                                             \
        if (!::tovik::testing::postgres_admin()) {                                   \
            if (::tovik::testing::running_in_ci()) {                                 \
                GTEST_FAIL() << "PostgreSQL is not available (tools/test-postgres)"; \
            } else {                                                                 \
                GTEST_SKIP() << "PostgreSQL is not available (tools/test-postgres)"; \
            }                                                                        \
        }                                                                            \
    } while (false)
