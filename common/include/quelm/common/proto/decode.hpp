// Decoding of received node protocol messages with the protocol's failure texts.
//
// Bytes are parsed by the generated code. When that fails, or when a declared field came
// with the wrong wire type (which the generated parser would silently keep as an unknown
// field), a second, reflective pass over the same bytes finds the first fault and the path
// of fields that lead to it, and renders the failure as
//   "failed to decode Protobuf message: Ve.uuid: StateEvent.event_data: invalid wire type: ..."
// (innermost field first). Unknown fields are skipped and not kept.
//
// This header stays free of protobuf headers; include quelm/common/proto/compute.hpp for the
// message types.
#pragma once

#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace quelm_common::proto {

inline constexpr std::string_view kDecodeFailurePrefix = "failed to decode Protobuf message: ";

struct DecodeError {
    std::string message;  // the whole text, prefix included
    bool operator==(const DecodeError&) const = default;
};

// Parses `bytes` into `message` (cleared first). On failure `message` holds no usable value.
std::optional<DecodeError> decode_into(google::protobuf::Message& message, std::string_view bytes);

// Decodes one top-level message: StateEvent, TaskResponse or GetTaskResponse.
template <typename T>
tl::expected<T, DecodeError> decode(std::string_view bytes) {
    T message;
    if (auto error = decode_into(message, bytes)) return tl::unexpected(std::move(*error));
    return message;
}

}  // namespace quelm_common::proto
