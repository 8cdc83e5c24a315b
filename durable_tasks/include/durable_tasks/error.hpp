// The error with a message that the engine, its storage and the task bodies pass around.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace durable_tasks {

// A failure: its own message and, optionally, the failure that caused it. Stored forms keep
// only the outermost message (message()); the chain exists for logs and callers.
//
// A transient failure is one that the same call may not meet when tried again later (busy or
// locked storage, a lost connection, no connection in time); any other is permanent.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    static Error transient_failure(std::string message) {
        Error error(std::move(message));
        error.transient_ = true;
        return error;
    }
    bool is_transient() const { return transient_; }

    // The outermost message, without the messages of its causes.
    const std::string& message() const { return message_; }
    // The failure below this one, if any.
    const Error* cause() const { return cause_.get(); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    bool transient_ = false;
};

}  // namespace durable_tasks
