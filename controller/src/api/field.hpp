// The closed set of field keys that list sorting and list cursors name, shared by every list.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quelm_controller::api::field {

enum class Field {
    name,
    kind,
    state,
    created_at,
    updated_at,
    id,
    uuid,
    task_id,
    node_id,
    vcpus,
    memory,
    status,
    connection_state,
    operation,
    resource_type,
    resource_id,
    os_distro,
};

inline constexpr std::array<std::string_view, 17> kKeys = {
    "name",   "kind",   "state",  "created_at", "updated_at",       "id",        "uuid",          "task_id",
    "node_id", "vcpus", "memory", "status",     "connection_state", "operation", "resource_type", "resource_id",
    "os_distro"};

// The key of a field: its only external form (JSON, query texts, the OpenAPI enumeration).
constexpr std::string_view key(Field f) { return kKeys[static_cast<std::size_t>(f)]; }

// The field whose key equals `text` exactly (case-sensitive, untrimmed). The failure names
// the text and lists the seventeen keys.
tl::expected<Field, std::string> parse(std::string_view text);

}  // namespace quelm_controller::api::field
