// What the PostgreSQL task benchmarks share: the migrated pool, the pgbench reference run and
// the choice of parts on the command line.
#pragma once

#include "db/pool.hpp"
#include "measure.hpp"
#include "migrator.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace quelm_bench {

[[noreturn]] inline void die(std::string_view program, const std::string& what) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), what.c_str());
    std::exit(1);
}

// A pool of `connections` connections, all opened, over the migrated database.
inline quelm_controller::db::Database open_migrated(std::string_view program, const std::string& url,
                                                    std::uint32_t connections) {
    namespace db = quelm_controller::db;
    auto pool = db::make_database(url, db::PoolSettings{.max_connections = connections, .min_connections = connections});
    if (!pool) die(program, pool.error().display());
    auto migrated = pool->run_blocking([](db::Connection& c) { return quelm_controller::migration::Migrator::up(c); });
    if (!migrated) die(program, migrated.error().display());
    return std::move(*pool);
}

// Transactions per second of pgbench running `script` with `clients` clients, `transactions`
// transactions in all.
inline double pgbench_tps(std::string_view program, const std::string& url, const std::string& script,
                          std::uint32_t clients, int transactions) {
    const std::string options = "-n -M prepared -c " + std::to_string(clients) + " -j 4 -t " +
                                std::to_string(transactions / static_cast<int>(clients));
    std::string failure;
    auto tps = pgbench_tps(options, script, url, failure);
    if (!tps) die(program, failure);
    return *tps;
}

// Whether the command line asks for `part` (no arguments: every part).
inline bool wanted(int argc, char** argv, std::string_view part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
        if (part == argv[i]) return true;
    return false;
}

}  // namespace quelm_bench
