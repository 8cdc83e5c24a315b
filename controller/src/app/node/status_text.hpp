// How the controller writes a gRPC status and node-supplied texts into its messages.
#pragma once


#include <grpcpp/support/status.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_controller::app::node {

// "status: '<description of the code>'", then `, self: "<message>"` (quoted, escaped) when
// the message is not empty, then `, metadata: {"key": "value", ...}` when there is any.
std::string status_text(const grpc::Status& status,
                        const std::vector<std::pair<std::string, std::string>>& metadata = {});

// "Internal error" for INTERNAL, ...; "Unknown error" for a code outside 0..16.
std::string_view code_description(grpc::StatusCode code);

}  // namespace quelm_controller::app::node
