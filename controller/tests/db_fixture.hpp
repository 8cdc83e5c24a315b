// Fresh databases for tests: SQLite always, PostgreSQL when QUELM_TEST_PG_URL names a server
// (each fixture creates its own database there and drops it afterwards).
#pragma once

#include "db/pool.hpp"
#include "db/url.hpp"

#include <quelm/testing/support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace quelm_controller::db::test {

inline std::vector<Backend> backends() {
    std::vector<Backend> out{Backend::Sqlite};
    if (const char* pg = std::getenv("QUELM_TEST_PG_URL"); pg && *pg) out.push_back(Backend::Postgres);
    return out;
}

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::Postgres ? "Postgres" : "Sqlite";
}

// A PostgreSQL URL with its database name replaced.
inline std::string with_database(std::string url, const std::string& name) {
    return url_with_database(std::move(url), name);
}

inline void must(const tl::expected<void, DbError>& r) {
    ASSERT_TRUE(r.has_value()) << r.error().display();
}

class FreshDatabase {
public:
    explicit FreshDatabase(Backend backend) : backend_(backend) {
        if (backend == Backend::Sqlite) {
            dir_ = std::make_unique<quelm_testing::TempDir>();
            url_ = "sqlite://" + (dir_->path() / "test.db").string() + "?mode=rwc";
            return;
        }
        admin_url_ = std::getenv("QUELM_TEST_PG_URL");
        static std::atomic<unsigned> counter{0};
        name_ = "quelm_test_" + std::to_string(std::random_device{}()) + "_" + std::to_string(++counter);
        admin([&](Connection& c) { return c.execute_raw("CREATE DATABASE " + name_); });
        url_ = with_database(admin_url_, name_);
    }
    ~FreshDatabase() {
        if (backend_ == Backend::Postgres)
            admin([&](Connection& c) { return c.execute_raw("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); });
    }
    FreshDatabase(const FreshDatabase&) = delete;
    FreshDatabase& operator=(const FreshDatabase&) = delete;

    Backend backend() const { return backend_; }
    const std::string& url() const { return url_; }

    Database open(PoolSettings settings = {}) const {
        settings.acquire_timeout = std::chrono::seconds(10);
        auto db = make_database(url_, settings);
        if (!db) throw std::runtime_error(db.error().display());
        return std::move(*db);
    }

    // Runs `fn` on one connection of a new pool.
    template <typename F>
    auto with(F fn) const {
        return open().run_blocking(fn);
    }

private:
    template <typename F>
    void admin(F fn) {
        auto db = make_database(admin_url_, {});
        ASSERT_TRUE(db.has_value()) << db.error().display();
        auto r = db->run_blocking(fn);
        ASSERT_TRUE(r.has_value()) << r.error().display();
    }

    Backend backend_;
    std::unique_ptr<quelm_testing::TempDir> dir_;
    std::string admin_url_, name_, url_;
};

}  // namespace quelm_controller::db::test
