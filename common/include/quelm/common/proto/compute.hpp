// The messages and the service of the node protocol `protocol.Compute`, generated from
// common/proto/compute.proto, made visible as quelm_common::proto::<Message>.
//
// This header pulls in the generated protobuf code: include it only where messages are built
// or read, never from a widely included header.
#pragma once

#include "compute.pb.h"  // IWYU pragma: export
#include "quelm/common/proto/decode.hpp"
#include "quelm/common/proto/texts.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelm_common::proto {

using namespace ::protocol;  // NOLINT: the generated types are ours under this name

// The VeState member of a raw number; none outside 0..19.
inline std::optional<VeState> ve_state_from_number(std::int32_t number) {
    if (!VeState_IsValid(number)) return std::nullopt;
    return static_cast<VeState>(number);
}

// The name of a VeState member ("UNKNOWN" .. "MOUNTED").
inline std::string_view as_str_name(VeState state) { return ve_state_text(state); }

}  // namespace quelm_common::proto
