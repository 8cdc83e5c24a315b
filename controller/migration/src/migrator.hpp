// The schema migrations and the runner that applies the pending ones at every start.
#pragma once

#include "schema.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace quelm_controller::migration {

class MigrationTrait {
public:
    virtual ~MigrationTrait() = default;
    virtual std::string_view name() const = 0;
    virtual StepResult up(Connection& c) const = 0;
    virtual StepResult down(Connection& c) const = 0;
};

// The table where applied migrations are recorded (name and time applied, in Unix seconds).
inline constexpr std::string_view kHistoryTable = "seaql_migrations";

class Migrator {
public:
    // The migrations in the order they are applied, built afresh on each call.
    static std::vector<std::unique_ptr<MigrationTrait>> migrations();

    // Applies every pending migration in list order. On PostgreSQL the whole run is one
    // transaction; on SQLite each migration and its history row are one transaction.
    static StepResult up(Connection& c);
};

}  // namespace quelm_controller::migration
