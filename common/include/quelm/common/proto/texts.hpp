// The texts the controller gives to enumeration numbers received from nodes. Every table maps
// a number it does not hold (negative numbers included) to its entry for 0, "UNKNOWN".
#pragma once

#include <cstdint>
#include <string_view>

namespace quelm_common::proto {

// VE run state: 0 "UNKNOWN" .. 19 "MOUNTED".
std::string_view ve_state_text(std::int32_t number);
// VE kind: 1 "VM", 2 "CT".
std::string_view ve_kind_text(std::int32_t number);
// Autostart policy: 1 "DISABLED", 2 "ENABLED", 3 "AUTO".
std::string_view ve_autostart_text(std::int32_t number);
// Disk bus: 1 "IDE", 2 "SATA", 3 "SCSI", 4 "VIRTIO", 5 "HOST_BLK", 6 "USB".
std::string_view disk_bus_text(std::int32_t number);
// Guest OS support: 1 "SUPPORTED", 2 "EXPERIMENTAL".
std::string_view support_type_text(std::int32_t number);
// Container template architecture: 1 "ARCH_32", 2 "ARCH_64".
std::string_view architecture_text(std::int32_t number);

}  // namespace quelm_common::proto
