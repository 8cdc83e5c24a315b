// Conversion of compute records into the node requests that their operations send.
//
// Every conversion has the same result type, the request or a failure text; only CreateVn
// can fail ("Invalid VN kind: " and the kind). Includes the generated protocol code: include
// it only where requests are built.
#pragma once

#include "dto/compute/records.hpp"
#include "quelm/common/proto/compute.hpp"

#include <tl/expected.hpp>

#include <string>

namespace quelm_controller::dto::compute {

namespace proto = quelm_common::proto;

template <typename T>
using ToProtoResult = tl::expected<T, std::string>;

ToProtoResult<proto::CreateVeRequest> to_proto(const CreateVe& record);
ToProtoResult<proto::ChangeVeRequest> to_proto(const ChangeVe& record);
ToProtoResult<proto::MigrateVeRequest> to_proto(const MigrateVe& record);
ToProtoResult<proto::AddVeDiskRequest> to_proto(const AddVeDisk& record);
ToProtoResult<proto::AddVeIfaceRequest> to_proto(const AddVeIface& record);
ToProtoResult<proto::RemoveVeDiskRequest> to_proto(const RemoveVeDisk& record);
ToProtoResult<proto::RemoveVeIfaceRequest> to_proto(const RemoveVeIface& record);
ToProtoResult<proto::StopVeRequest> to_proto(const StopVe& record);
ToProtoResult<proto::StartVeRequest> to_proto(const StartVe& record);
ToProtoResult<proto::RestartVeRequest> to_proto(const RestartVe& record);
ToProtoResult<proto::RebootVeRequest> to_proto(const RebootVe& record);
ToProtoResult<proto::SuspendVeRequest> to_proto(const SuspendVe& record);
ToProtoResult<proto::ResumeVeRequest> to_proto(const ResumeVe& record);
ToProtoResult<proto::PauseVeRequest> to_proto(const PauseVe& record);
ToProtoResult<proto::ResetVeRequest> to_proto(const ResetVe& record);
ToProtoResult<proto::DeleteVeRequest> to_proto(const DeleteVe& record);
ToProtoResult<proto::CreateVnRequest> to_proto(const CreateVn& record);
ToProtoResult<proto::DeleteVnRequest> to_proto(const DeleteVn& record);
// The interface element of CreateVe and AddVeIface.
ToProtoResult<proto::CreateVeIface> to_proto(const CreateVeIface& record);

}  // namespace quelm_controller::dto::compute
