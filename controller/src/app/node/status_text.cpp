/*
 * Turns a gRPC status into one line of text for log and error messages. status_text begins with
 * the fixed description that code_description looks up by the code's number, then adds the message
 * and the metadata only where they are not empty. No state is kept between calls.
 */
#include "app/node/status_text.hpp"

#include <quelm/common/serde/error.hpp>

#include <array>

namespace quelm_controller::app::node {

std::string_view code_description(grpc::StatusCode code) {
    // Indexed by the numeric status code, so the order must follow gRPC's numbering, from 0 for OK
    // to 16 for UNAUTHENTICATED.
    static constexpr std::array<std::string_view, 17> descriptions = {
        "The operation completed successfully",
        "The operation was cancelled",
        "Unknown error",
        "Client specified an invalid argument",
        "Deadline expired before operation could complete",
        "Some requested entity was not found",
        "Some entity that we attempted to create already exists",
        "The caller does not have permission to execute the specified operation",
        "Some resource has been exhausted",
        "The system is not in a state required for the operation's execution",
        "The operation was aborted",
        "Operation was attempted past the valid range",
        "Operation is not implemented or not supported",
        "Internal error",
        "The service is currently unavailable",
        "Unrecoverable data loss or corruption",
        "The request does not have valid authentication credentials",
    };
    const auto index = static_cast<int>(code);
    // Code 16 is the last with an entry; 17 or -1 gets the text at index 2, "Unknown error".
    if (index < 0 || index >= static_cast<int>(descriptions.size())) return descriptions[2];
    return descriptions[static_cast<std::size_t>(index)];
}

std::string status_text(const grpc::Status& status, const std::vector<std::pair<std::string, std::string>>& metadata) {
    // NOT_FOUND with no message or metadata gives just: status: 'Some requested entity was not
    // found'.
    std::string out = "status: '";
    out += code_description(status.error_code());
    out += '\'';
    if (!status.error_message().empty()) {
        out += ", self: ";
        quelm_common::serde::append_quoted(out, status.error_message());
    }
    if (!metadata.empty()) {
        out += ", metadata: {";
        bool first = true;
        // Pairs keep the order of the vector, and repeated keys are all written.
        for (const auto& [key, value] : metadata) {
            if (!first) out += ", ";
            first = false;
            quelm_common::serde::append_quoted(out, key);
            out += ": ";
            quelm_common::serde::append_quoted(out, value);
        }
        out += '}';
    }
    return out;
}

}  // namespace quelm_controller::app::node
