// One factory per migration; each is defined in the file named after its migration.
#pragma once

#include "migrator.hpp"

// Each migration gets its own namespace, so all of them can call their factory `make` without
// clashing at link time.
#define QUELM_DECLARE_MIGRATION(name) \
    namespace name {                  \
    std::unique_ptr<MigrationTrait> make(); \
    }

namespace quelm_controller::migration {
// These lines only declare; what runs, and in which order, is set by the list in
// `Migrator::migrations()`. A new migration needs an entry in both places.
QUELM_DECLARE_MIGRATION(m20250730_000001_create_nodes_table)
QUELM_DECLARE_MIGRATION(m20250730_000002_create_ves_table)
QUELM_DECLARE_MIGRATION(m20250730_000003_create_vns_table)
QUELM_DECLARE_MIGRATION(m20250730_000004_create_tasks_table)
QUELM_DECLARE_MIGRATION(m20250730_000005_create_vetemplates_table)
QUELM_DECLARE_MIGRATION(m20250730_000006_create_ct_templates_table)
QUELM_DECLARE_MIGRATION(m20250730_000007_create_vn_templates_table)
QUELM_DECLARE_MIGRATION(m20260102_000008_add_filtering_indexes)
QUELM_DECLARE_MIGRATION(m20260105_000009_convert_task_types_to_enums)
QUELM_DECLARE_MIGRATION(m20260123_000010_create_durable_tasks_tables)
QUELM_DECLARE_MIGRATION(m20260305_000011_add_operation_type_suspend)
QUELM_DECLARE_MIGRATION(m20260312_000012_add_operation_type_restart)
QUELM_DECLARE_MIGRATION(m20261216_000013_add_list_sort_indexes)
}  // namespace quelm_controller::migration

#undef QUELM_DECLARE_MIGRATION
