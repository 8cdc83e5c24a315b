// gRPC++ calls of the node protocol as Asio awaitables.
//
// gRPC++ completes its callbacks on threads of its own; every result is handed back to the
// executor of the awaiting coroutine before the coroutine goes on. A call in progress holds
// the outstanding work of that executor, so an io_context does not run out of work while it
// waits. An awaiting coroutine whose cancellation slot is emitted cancels the call (the
// stream) under it; the call then completes with its cancelled status.
//
// Only the node connection code includes this header.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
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
class Completer {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void deliver(T value) = 0;
        std::atomic<bool> fired{false};
    };

    explicit Completer(std::shared_ptr<Target> target) : target_(std::move(target)) {}

    void operator()(T value) const {
        if (!target_->fired.exchange(true)) target_->deliver(std::move(value));
    }

private:
    std::shared_ptr<Target> target_;
};

namespace detail {

template <typename T, typename Handler>
class HandlerTarget final : public Completer<T>::Target {
public:
    explicit HandlerTarget(Handler handler)
        : handler_(std::move(handler)), work_(asio::get_associated_executor(handler_)) {}

    void deliver(T value) override {
        auto executor = work_.get_executor();
        asio::post(executor, [handler = std::move(handler_), value = std::move(value),
                              work = std::move(work_)]() mutable {
            // The call is over: a later cancellation has nothing left to cancel.
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(value));
        });
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

}  // namespace detail

// Awaits one value. `start` gets the Completer and returns what cancels the operation
// (called on the coroutine's executor when its cancellation slot is emitted).
template <typename T, typename Start>
asio::awaitable<T> await_completion(Start start) {
    auto initiate = [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto target = std::make_shared<detail::HandlerTarget<T, Handler>>(std::move(handler));
        std::function<void()> cancel = start(Completer<T>(target));
        if (slot.is_connected() && cancel)
            slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
    };
    return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate), asio::use_awaitable);
}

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
