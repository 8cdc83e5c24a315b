// The VE entity (table `ves`).
#pragma once

#include "db/condition.hpp"
#include "db/error.hpp"
#include "db/row.hpp"
#include "db/value.hpp"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quelm_controller::db::model::ve {

// Reads the columns that machines and machine templates share into `m`, a model of either.
template <typename M>
tl::expected<void, DbError> read_machine_columns(const Row& row, M& m) {
    QUELM_DB_READ(row, m, id);
    QUELM_DB_READ(row, m, node_id);
    QUELM_DB_READ(row, m, uuid);
    QUELM_DB_READ(row, m, name);
    QUELM_DB_READ(row, m, kind);
    QUELM_DB_READ(row, m, state);
    QUELM_DB_READ(row, m, vcpus);
    QUELM_DB_READ(row, m, memory);
    QUELM_DB_READ(row, m, disks);
    QUELM_DB_READ(row, m, cdroms);
    QUELM_DB_READ(row, m, ifaces);
    QUELM_DB_READ(row, m, hostname);
    QUELM_DB_READ(row, m, description);
    QUELM_DB_READ(row, m, os_distro);
    QUELM_DB_READ(row, m, extra);
    QUELM_DB_READ(row, m, created_at);
    QUELM_DB_READ(row, m, updated_at);
    return {};
}

struct Model {
    std::int64_t id = 0;
    std::string node_id;
    std::string uuid;
    std::string name;
    std::string kind;
    std::string state;
    std::int32_t vcpus = 0;
    std::int64_t memory = 0;
    quelm_common::serde::RawJson disks = quelm_common::serde::RawJson::array();
    quelm_common::serde::RawJson cdroms = quelm_common::serde::RawJson::array();
    quelm_common::serde::RawJson ifaces = quelm_common::serde::RawJson::array();
    bool is_template = false;
    std::string hostname;
    std::string description;
    std::string os_distro;
    quelm_common::serde::RawJson extra = quelm_common::serde::RawJson::object();
    Timestamp created_at;
    Timestamp updated_at;

    static tl::expected<Model, DbError> read(const Row& row);
};

// A row's columns as views into its result, for writing the row out as it is read, with the
// values Model::read gives them (`is_template` read and checked, not kept).
struct View {
    std::string_view node_id;
    std::string_view uuid;
    std::string_view name;
    std::string_view kind;
    std::string_view state;
    std::int32_t vcpus = 0;
    std::int64_t memory = 0;
    quelm_common::serde::CompactJsonView disks;
    quelm_common::serde::CompactJsonView cdroms;
    quelm_common::serde::CompactJsonView ifaces;
    std::string_view hostname;
    std::string_view description;
    std::string_view os_distro;
    quelm_common::serde::CompactJsonView extra;
    Timestamp created_at;
    Timestamp updated_at;
};

// Reads the rows of a result of columns() as Views; the columns are looked up once.
class ViewReader {
public:
    explicit ViewReader(const Rows& rows);
    // The view of row `index`; none where the row does not read as it stands, cell by cell
    // (a NULL or a value that does not read, a text stored as a number, JSON text in another
    // form): Model::read then gives the row, or its error.
    std::optional<View> read(std::size_t index) const;

private:
    static constexpr std::size_t kColumns = 18;
    const Rows& rows_;
    std::size_t at_[kColumns] = {};
    bool complete_ = true;  // every column found
};

// The 18 columns in order.
const std::vector<condition::Column>& columns();
// "id, node_id, ..." with an optional table prefix ("ves.").
std::string column_list(std::string_view prefix = {});

}  // namespace quelm_controller::db::model::ve
