// gRPC++ calls of the node protocol as Asio awaitables.
//
// gRPC++ completes its callbacks on threads of its own; every result is handed back to the
// executor of the awaiting coroutine before the coroutine goes on. A call in progress holds
// the outstanding work of that executor, so an io_context does not run out of work while it
// waits; an io_context that ends first destroys its waiting coroutines, and the result that
// comes later is dropped. An awaiting coroutine whose cancellation slot is emitted cancels the call (the
// stream) under it; the call then completes with its cancelled status.
//
// Only the node connection code includes this header.
#pragma once

#include <quelm/common/hand_back.hpp>

#include <boost/asio/awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelm_controller::app::node::grpc_bridge {

namespace asio = boost::asio;

// Hands one value to an awaiting coroutine; the first call wins, later ones do nothing.
// Copies share one target. Callable from any thread.
template <typename T>
using Completer = quelm_common::hand_back::Completion<T>;

// Awaits one value. `start` gets the Completer and returns what cancels the operation
// (called on the coroutine's executor when its cancellation slot is emitted).
using quelm_common::hand_back::await_completion;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// The outcome of a unary call: the status, the answer's bytes (not Valid() when none came)
// and the custom keys of the response headers and trailers, in that order.
struct UnaryOutcome {
    grpc::Status status;
    grpc::ByteBuffer response;
    Metadata metadata;
};

// One unary call of `path` ("/protocol.Compute/StartVe") carrying `request` and the
// request metadata. A channel that reports TRANSIENT_FAILURE or SHUTDOWN sends nothing: the
// outcome is UNKNOWN "Service was not ready: transport error".
asio::awaitable<UnaryOutcome> unary_call(std::shared_ptr<grpc::Channel> channel, std::string path,
                                         grpc::ByteBuffer request, Metadata request_metadata,
                                         std::optional<std::chrono::milliseconds> timeout);

// Makes the channel connect and waits until it is READY (nothing) or has failed (the cause).
asio::awaitable<std::optional<std::string>> wait_until_ready(std::shared_ptr<grpc::Channel> channel);

// The status given to a call on a channel that cannot take one, or nothing.
std::optional<grpc::Status> not_ready(grpc::Channel& channel);

// The custom metadata keys of a finished call: response headers, then trailers.
Metadata received_metadata(const grpc::ClientContext& context);

// A server-streaming call. Messages are read ahead of the reader, at most a bounded number
// (and bytes) of them, so that the reader takes every message that has come in at once.
// Dropping the stream cancels the call.
class ServerStream {
public:
    // Starts `path` with the one request message.
    ServerStream(std::shared_ptr<grpc::Channel> channel, std::string path, grpc::ByteBuffer request);
    ~ServerStream();
    ServerStream(const ServerStream&) = delete;
    ServerStream& operator=(const ServerStream&) = delete;

    // Whether the server accepted the call (sent its response headers); false when the
    // call ended at once, e.g. with a trailers-only status.
    asio::awaitable<bool> accepted();
    // Every message received and not yet taken, in stream order; waits while there is none.
    // Empty at the end of the stream (its status from finish()).
    asio::awaitable<std::vector<grpc::ByteBuffer>> read_batch();
    // Cancels the call; the stream then ends with CANCELLED.
    void cancel();
    // The final status, once the stream is over.
    asio::awaitable<grpc::Status> finish();

    class Reactor;

private:
    std::shared_ptr<Reactor> reactor_;
};

}  // namespace quelm_controller::app::node::grpc_bridge
