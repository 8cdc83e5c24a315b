// A PostgreSQL database made for one benchmark run and dropped afterwards.
#pragma once

#include "db/pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>

namespace quelm_bench {

// The server URL with its database name replaced.
inline std::string with_database(std::string url, const std::string& name) {
    auto query = url.find('?');
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    url = url.substr(0, query);
    auto slash = url.find('/', url.find("://") + 3);
    if (slash != std::string::npos) url = url.substr(0, slash);
    return url + "/" + name + tail;
}

class ScratchDatabase {
public:
    // `server` is a URL of the server (its database is only used to create this one).
    ScratchDatabase(const std::string& server, const std::string& prefix)
        : name_(prefix + "_" + std::to_string(::getpid())), url_(with_database(server, name_)) {
        auto admin = quelm_controller::db::make_database(server, {});
        if (!admin) fail(admin.error().display());
        admin_.emplace(std::move(*admin));
        auto created = admin_->run_blocking(
            [&](quelm_controller::db::Connection& c) { return c.execute_raw("CREATE DATABASE " + name_); });
        if (!created) fail(created.error().display());
    }
    ~ScratchDatabase() {
        (void)admin_->run_blocking([&](quelm_controller::db::Connection& c) {
            return c.execute_raw("DROP DATABASE " + name_ + " WITH (FORCE)");
        });
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    const std::string& url() const { return url_; }

private:
    [[noreturn]] static void fail(const std::string& what) {
        std::fprintf(stderr, "cannot create the benchmark database: %s\n", what.c_str());
        std::exit(1);
    }
    std::string name_;
    std::string url_;
    std::optional<quelm_controller::db::Database> admin_;
};

}  // namespace quelm_bench
