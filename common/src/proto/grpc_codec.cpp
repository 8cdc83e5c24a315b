/*
 * Builds gRPC statuses from local failures and moves protobuf messages in and out of gRPC byte
 * buffers, whose data may be split over several slices.
 */
#include "quelm/common/proto/grpc_codec.hpp"

#include <google/protobuf/message.h>

#include <vector>

namespace quelm_common::proto {

grpc::Status service_not_ready(std::string_view cause) {
    std::string message = "Service was not ready: ";
    message += cause;
    return grpc::Status(grpc::StatusCode::UNKNOWN, message);
}

grpc::Status decode_failure_status(const DecodeError& error) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error.message);
}

grpc::ByteBuffer to_byte_buffer(const google::protobuf::Message& message) {
    std::string bytes = message.SerializeAsString();
    grpc::Slice slice(std::move(bytes));
    return grpc::ByteBuffer(&slice, 1);
}

std::string flatten(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    std::string out;
    // A failed dump gives the same empty string as an empty buffer, so the result alone cannot
    // tell the two apart.
    if (!buffer.Dump(&slices).ok()) return out;
    out.reserve(buffer.Length());
    for (const grpc::Slice& slice : slices)
        out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return out;
}

}  // namespace quelm_common::proto
