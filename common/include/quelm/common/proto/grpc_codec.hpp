// The pieces a gRPC client of the node protocol needs around the raw messages: encoding into
// and decoding out of gRPC byte buffers, and the statuses the client makes up itself.
#pragma once

#include "quelm/common/proto/decode.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace quelm_common::proto {

// Status UNKNOWN, "Service was not ready: " followed by the cause.
grpc::Status service_not_ready(std::string_view cause);

// Status INTERNAL carrying the decode failure text.
grpc::Status decode_failure_status(const DecodeError& error);

// The protobuf encoding of `message` as one gRPC message body.
grpc::ByteBuffer to_byte_buffer(const google::protobuf::Message& message);

// The bytes of a received gRPC message body, in one piece.
std::string flatten(const grpc::ByteBuffer& buffer);

// Decodes an answer; a failure becomes the INTERNAL status above.
template <typename T>
tl::expected<T, grpc::Status> decode_answer(const grpc::ByteBuffer& buffer) {
    auto decoded = decode<T>(flatten(buffer));
    if (!decoded) return tl::unexpected(decode_failure_status(decoded.error()));
    return std::move(*decoded);
}

}  // namespace quelm_common::proto
