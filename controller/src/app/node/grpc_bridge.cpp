#include "app/node/grpc_bridge.hpp"

#include <quelm/common/proto/grpc_codec.hpp>

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/client_callback.h>

#include <deque>
#include <thread>

namespace quelm_controller::app::node::grpc_bridge {

namespace {

constexpr std::string_view kTransportError = "transport error";

// Metadata keys that belong to the protocol rather than to the peer.
bool custom_key(std::string_view key) {
    return !(key.empty() || key.front() == ':' || key.rfind("grpc-", 0) == 0 || key == "content-type" ||
             key == "te" || key == "user-agent" || key == "date");
}

void append_custom(Metadata& out, const std::multimap<grpc::string_ref, grpc::string_ref>& map) {
    for (const auto& [key, value] : map) {
        std::string_view k(key.data(), key.size());
        if (custom_key(k)) out.emplace_back(std::string(k), std::string(value.data(), value.size()));
    }
}

// The completion queue on which channels report their connectivity changes, drained by
// one thread of its own for the life of the process.
class ConnectivityWatcher {
public:
    static ConnectivityWatcher& instance() {
        static ConnectivityWatcher* watcher = new ConnectivityWatcher();  // lives as long as the process
        return *watcher;
    }

    // Calls `done(changed)` once the channel leaves `last` or the deadline passes.
    void watch(grpc::Channel& channel, grpc_connectivity_state last, std::chrono::system_clock::time_point deadline,
               std::function<void(bool)> done) {
        channel.NotifyOnStateChange(last, deadline, &queue_, new std::function<void(bool)>(std::move(done)));
    }

private:
    ConnectivityWatcher() {
        std::thread([this] {
            void* tag = nullptr;
            bool ok = false;
            while (queue_.Next(&tag, &ok)) {
                std::unique_ptr<std::function<void(bool)>> done(static_cast<std::function<void(bool)>*>(tag));
                (*done)(ok);
            }
        }).detach();
    }

    grpc::CompletionQueue queue_;
};

// gRPC++ 1.51 runs callback calls on one process-wide completion queue that lives while any
// channel that made such a call does; a channel dropped while another is made can free it
// twice. One channel that made a callback call and is never dropped keeps that queue alive.
void keep_callback_queue() {
    static const std::shared_ptr<grpc::Channel>* const kept = [] {
        auto* keeper = new std::shared_ptr<grpc::Channel>(
            grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials()));  // lives as long as the process
        struct Call {
            grpc::ClientContext context;
            grpc::ByteBuffer request, response;
        };
        auto* call = new Call();  // freed by its completion
        grpc::Slice empty(std::string{});
        call->request = grpc::ByteBuffer(&empty, 1);
        call->context.set_deadline(std::chrono::system_clock::now());
        grpc::GenericStub stub(*keeper);
        stub.UnaryCall(&call->context, "/keep", grpc::StubOptions(), &call->request, &call->response,
                       [call](grpc::Status) { delete call; });
        return keeper;
    }();
    (void)kept;
}

struct UnaryCallState {
    grpc::ClientContext context;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
};

}  // namespace

std::optional<grpc::Status> not_ready(grpc::Channel& channel) {
    const auto state = channel.GetState(false);
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
        return quelm_common::proto::service_not_ready(kTransportError);
    return std::nullopt;
}

Metadata received_metadata(const grpc::ClientContext& context) {
    Metadata out;
    append_custom(out, context.GetServerInitialMetadata());
    append_custom(out, context.GetServerTrailingMetadata());
    return out;
}

asio::awaitable<UnaryOutcome> unary_call(std::shared_ptr<grpc::Channel> channel, std::string path,
                                         grpc::ByteBuffer request, Metadata request_metadata,
                                         std::optional<std::chrono::milliseconds> timeout) {
    if (auto refused = not_ready(*channel)) co_return UnaryOutcome{std::move(*refused), {}, {}};
    keep_callback_queue();
    auto call = std::make_shared<UnaryCallState>();
    call->request = std::move(request);
    for (const auto& [key, value] : request_metadata) call->context.AddMetadata(key, value);
    if (timeout) call->context.set_deadline(std::chrono::system_clock::now() + *timeout);
    auto start = [&channel, &path, call](Completer<UnaryOutcome> done) -> std::function<void()> {
        // The answer may resume the caller on another thread before UnaryCall returns, and that
        // ends this lambda and the caller's frame: nothing of either is touched after the call.
        std::function<void()> cancel = [call] { call->context.TryCancel(); };
        const std::shared_ptr<UnaryCallState> state = call;
        const std::string method = path;
        grpc::GenericStub stub(channel);
        stub.UnaryCall(&state->context, method, grpc::StubOptions(), &state->request, &state->response,
                       [state, done](grpc::Status status) {
                           done(UnaryOutcome{std::move(status), std::move(state->response),
                                             received_metadata(state->context)});
                       });
        return cancel;
    };
    auto outcome = await_completion<UnaryOutcome>(std::move(start));
    co_return co_await std::move(outcome);
}

asio::awaitable<std::optional<std::string>> wait_until_ready(std::shared_ptr<grpc::Channel> channel) {
    auto state = channel->GetState(true);
    for (;;) {
        if (state == GRPC_CHANNEL_READY) co_return std::nullopt;
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN)
            co_return std::string(kTransportError);
        // IDLE or CONNECTING. The watch ends at a deadline so that a cancelled wait is never
        // held for long by a connection attempt that hangs.
        auto start = [&channel, state](Completer<bool> done) -> std::function<void()> {
            ConnectivityWatcher::instance().watch(*channel, state,
                                                  std::chrono::system_clock::now() + std::chrono::seconds(1),
                                                  [done, channel](bool changed) { done(changed); });
            return [done] { done(false); };
        };
        auto changed = await_completion<bool>(std::move(start));
        co_await std::move(changed);
        state = channel->GetState(true);
    }
}

// The reactor of one server-streaming call. It keeps itself alive until gRPC is done with it;
// a hold keeps gRPC from finishing the call before the reader has seen its end.
class ServerStream::Reactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                                    public std::enable_shared_from_this<Reactor> {
public:
    void start(const std::shared_ptr<grpc::Channel>& channel, const std::string& path, grpc::ByteBuffer request) {
        keep_callback_queue();
        self_ = shared_from_this();
        request_ = std::move(request);
        grpc::GenericStub stub(channel);
        stub.PrepareBidiStreamingCall(&context_, path, grpc::StubOptions(), this);
        AddHold();
        StartWriteLast(&request_, grpc::WriteOptions());
        StartCall();
    }

    void cancel() { context_.TryCancel(); }

    // Lets gRPC finish the call once nothing is outstanding; once only.
    void release() {
        if (!released_.exchange(true)) RemoveHold();
    }

    asio::awaitable<bool> accepted() {
        auto start = [this](Completer<bool> done) -> std::function<void()> {
            std::lock_guard lock(mutex_);
            if (accepted_)
                done(*accepted_);
            else
                accepted_waiter_.emplace(done);
            return [self = shared_from_this()] { self->cancel(); };
        };
        auto accepted = await_completion<bool>(std::move(start));
        co_return co_await std::move(accepted);
    }

    asio::awaitable<std::vector<grpc::ByteBuffer>> read_batch() {
        // What has come in already is taken without a round through the executor.
        if (auto ready = take_or_wait(std::nullopt)) co_return std::move(*ready);
        auto start = [this](Completer<Batch> done) -> std::function<void()> {
            // The answer may resume the reader, which may then drop the stream, before this
            // returns: the reactor is held until then.
            auto self = shared_from_this();
            if (auto batch = take_or_wait(done)) done(std::move(*batch));
            return [self] { self->cancel(); };
        };
        auto batch = await_completion<Batch>(std::move(start));
        co_return co_await std::move(batch);
    }

    asio::awaitable<grpc::Status> finish() {
        release();
        auto start = [this](Completer<grpc::Status> done) -> std::function<void()> {
            std::lock_guard lock(mutex_);
            if (status_)
                done(*status_);
            else
                status_waiter_.emplace(done);
            return [self = shared_from_this()] { self->cancel(); };
        };
        auto status = await_completion<grpc::Status>(std::move(start));
        co_return co_await std::move(status);
    }

    void OnReadInitialMetadataDone(bool ok) override {
        std::optional<Completer<bool>> waiter;
        {
            std::lock_guard lock(mutex_);
            accepted_ = ok;
            if (!ok) ended_ = true;
            waiter = std::exchange(accepted_waiter_, std::nullopt);
        }
        if (waiter) (*waiter)(ok);
    }

    void OnReadDone(bool ok) override {
        std::optional<Completer<Batch>> waiter;
        Batch batch;
        bool resume = false;
        {
            std::lock_guard lock(mutex_);
            reading_ = false;
            if (ok) {
                queued_bytes_ += incoming_.Length();
                queued_.push_back(std::exchange(incoming_, grpc::ByteBuffer()));
            } else {
                ended_ = true;
            }
            if (read_waiter_) {
                waiter = std::exchange(read_waiter_, std::nullopt);
                batch = take_queued();
            }
            resume = resume_reading();
        }
        if (resume) StartRead(&incoming_);
        if (waiter) (*waiter)(std::move(batch));
    }

    void OnDone(const grpc::Status& status) override {
        std::optional<Completer<grpc::Status>> waiter;
        std::optional<Completer<bool>> accepted;
        std::optional<Completer<Batch>> reader;
        {
            std::lock_guard lock(mutex_);
            status_ = status;
            ended_ = true;
            if (!accepted_) accepted_ = false;
            waiter = std::exchange(status_waiter_, std::nullopt);
            accepted = std::exchange(accepted_waiter_, std::nullopt);
            reader = std::exchange(read_waiter_, std::nullopt);
        }
        if (accepted) (*accepted)(false);
        if (reader) (*reader)(Batch{});
        if (waiter) (*waiter)(status);
        auto keep = std::move(self_);  // may destroy this object on return
    }

private:
    using Batch = std::vector<grpc::ByteBuffer>;

    // Read-ahead bounds: a reader that falls behind holds up the node's stream (gRPC flow
    // control) rather than the controller's memory.
    static constexpr std::size_t kReadAheadMessages = 256;
    static constexpr std::size_t kReadAheadBytes = 1 << 20;

    // With mutex_ held.
    Batch take_queued() {
        Batch batch(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
        queued_.clear();
        queued_bytes_ = 0;
        return batch;
    }

    // The queued messages, or the empty batch at the end of the stream; nothing while there is
    // none yet (then `waiter`, if given, gets the next ones). Starts a read if there is room.
    std::optional<Batch> take_or_wait(std::optional<Completer<Batch>> waiter) {
        std::optional<Batch> batch;
        bool resume = false;
        {
            std::lock_guard lock(mutex_);
            if (!queued_.empty() || ended_)
                batch = take_queued();
            else if (waiter)
                read_waiter_ = std::move(waiter);
            resume = resume_reading();
        }
        if (resume) StartRead(&incoming_);
        return batch;
    }

    // With mutex_ held: whether the caller must start the next read (once the lock is released).
    bool resume_reading() {
        if (reading_ || ended_ || !accepted_.value_or(false)) return false;
        if (queued_.size() >= kReadAheadMessages || queued_bytes_ >= kReadAheadBytes) return false;
        reading_ = true;
        return true;
    }

    grpc::ClientContext context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer incoming_;
    std::atomic<bool> released_{false};
    std::shared_ptr<Reactor> self_;

    std::mutex mutex_;  // guards what follows
    std::optional<bool> accepted_;
    bool ended_ = false;
    bool reading_ = false;  // a read is outstanding; it writes incoming_
    std::deque<grpc::ByteBuffer> queued_;
    std::size_t queued_bytes_ = 0;
    std::optional<grpc::Status> status_;
    std::optional<Completer<bool>> accepted_waiter_;
    std::optional<Completer<Batch>> read_waiter_;
    std::optional<Completer<grpc::Status>> status_waiter_;
};

ServerStream::ServerStream(std::shared_ptr<grpc::Channel> channel, std::string path, grpc::ByteBuffer request)
    : reactor_(std::make_shared<Reactor>()) {
    reactor_->start(channel, path, std::move(request));
}

ServerStream::~ServerStream() {
    reactor_->cancel();
    reactor_->release();
}

asio::awaitable<bool> ServerStream::accepted() { return reactor_->accepted(); }
asio::awaitable<std::vector<grpc::ByteBuffer>> ServerStream::read_batch() { return reactor_->read_batch(); }
void ServerStream::cancel() { reactor_->cancel(); }
asio::awaitable<grpc::Status> ServerStream::finish() { return reactor_->finish(); }

}  // namespace quelm_controller::app::node::grpc_bridge
