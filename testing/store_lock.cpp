/*
 * Holds the lock by leaving an exclusive transaction open on a SQLite connection of its own, until
 * release rolls it back and closes the connection.
 */
#include "store_lock.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tovik::testing {

StoreLock::StoreLock(const std::filesystem::path& store) {
    const std::u8string name = store.u8string();  // SQLite takes UTF-8 everywhere
    EXPECT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
}

StoreLock::~StoreLock() {
    release();
}

void StoreLock::release() {
    // Null once released, so the destructor does nothing after an explicit release.
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
}

}  // namespace tovik::testing
