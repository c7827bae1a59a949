// Another connection's exclusive lock on a SQLite store, as another process
// would hold it: while it is held, the store's writers and readers sit in
// SQLite's busy wait. Taken when made, released by `release` or when the
// StoreLock goes. Belongs to the test that made it.
#pragma once

#include <filesystem>

struct sqlite3;

namespace tovik::testing {

class StoreLock {
  public:
    explicit StoreLock(const std::filesystem::path& store);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    void release();

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace tovik::testing
