/*
 * Maps enum numbers to fixed names by their position in constant tables. Each public function
 * pairs one table with the shared lookup, and the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "quelm/common/proto/texts.hpp"

#include <array>
#include <cstddef>

namespace quelm_common::proto {
namespace {

// A negative or too large number falls back to entry 0: with the three entries of kVeKinds, 3 and
// -1 both give "UNKNOWN". N comes from the table's type, so the bound follows a table that grows.
template <std::size_t N>
std::string_view lookup(const std::array<std::string_view, N>& table, std::int32_t number) {
    if (number < 0 || static_cast<std::size_t>(number) >= N) return table[0];
    return table[static_cast<std::size_t>(number)];
}

// The position is the number, so RUNNING must stay at index 4; inserting or reordering entries
// would rename the later states.
constexpr std::array<std::string_view, 20> kVeStates{
    "UNKNOWN",    "STOPPED",      "STARTING",  "RESTORING",  "RUNNING",
    "PAUSED",     "SUSPENDING",   "STOPPING",  "COMPACTING", "SUSPENDED",
    "SNAPSHOTTING", "RESETTING",  "PAUSING",   "CONTINUING", "MIGRATING",
    "DELETING_STATE", "RESUMING", "SUSPENDING_SYNC", "RECONNECTING", "MOUNTED"};
constexpr std::array<std::string_view, 3> kVeKinds{"UNKNOWN", "VM", "CT"};
constexpr std::array<std::string_view, 4> kAutostarts{"UNKNOWN", "DISABLED", "ENABLED", "AUTO"};
constexpr std::array<std::string_view, 7> kDiskBuses{"UNKNOWN", "IDE",      "SATA", "SCSI",
                                                     "VIRTIO",  "HOST_BLK", "USB"};
constexpr std::array<std::string_view, 3> kSupportTypes{"UNKNOWN", "SUPPORTED", "EXPERIMENTAL"};
constexpr std::array<std::string_view, 3> kArchitectures{"UNKNOWN", "ARCH_32", "ARCH_64"};

}  // namespace

std::string_view ve_state_text(std::int32_t number) { return lookup(kVeStates, number); }
std::string_view ve_kind_text(std::int32_t number) { return lookup(kVeKinds, number); }
std::string_view ve_autostart_text(std::int32_t number) { return lookup(kAutostarts, number); }
std::string_view disk_bus_text(std::int32_t number) { return lookup(kDiskBuses, number); }
std::string_view support_type_text(std::int32_t number) { return lookup(kSupportTypes, number); }
std::string_view architecture_text(std::int32_t number) { return lookup(kArchitectures, number); }

}  // namespace quelm_common::proto
