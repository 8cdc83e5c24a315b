// The VE request bodies turned into the compute records the VE tasks store. The free texts
// of the bodies get their meaning here; every text has a fallback, so no conversion fails.
// A text outside the known ones is logged once as a WARN (target quelm_controller::api::schema)
// with the value it falls back to.
#pragma once

#include "api/schema/ve_request.hpp"
#include "dto/compute/records.hpp"

#include <string>

namespace quelm_controller::api::schema {

// The body's `uuid` is kept as sent (absent stays absent); `additional_members` and
// `is_template` are dropped.
dto::compute::CreateVe to_create_ve(CreateVeRequest request);
dto::compute::ChangeVe to_change_ve(std::string ve_uuid, ChangeVeRequest request);
dto::compute::AddVeDisk to_add_ve_disk(std::string ve_uuid, AddVeDiskRequest request);
dto::compute::AddVeIface to_add_ve_iface(std::string ve_uuid, AddVeIfaceRequest request);

}  // namespace quelm_controller::api::schema
