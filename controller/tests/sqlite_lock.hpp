// Another connection to a SQLite database file, holding it under an exclusive lock while it
// lives: every statement of the controller meanwhile waits for the lock.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace quelm_controller::test {

class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
        EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }
    ~ExclusiveLock() {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

    // The file of a "sqlite://<path>?<options>" URL.
    static std::string file_of(const std::string& url) {
        const std::string path = url.substr(std::string("sqlite://").size());
        return path.substr(0, path.find('?'));
    }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace quelm_controller::test
