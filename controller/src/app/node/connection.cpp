/*
 * Keeps one node connected over gRPC and feeds its state events into the controller.
 * ConnectionTask::spawn starts connection_loop_grpc on a strand; the loop calls
 * attempt_grpc_connection while the shared status reads DISCONNECTED or ERROR, and a successful
 * attempt lasts as long as its event stream. An attempt moves the status through CONNECTING to
 * CONNECTED, puts its channel into the slot, and passes decoded batches to
 * NodeManager::process_grpc_state_events. Handle and coroutine share the aborted flag, which is
 * tested after waits so that a replaced task writes no more state.
 */
#include "app/node/connection.hpp"

#include "app/node/grpc_bridge.hpp"
#include "app/node/status_text.hpp"
#include "db/repository/node.hpp"

#include <quelm/common/file.hpp>
#include <quelm/common/hand_back.hpp>
#include <quelm/common/log.hpp>
#include <quelm/common/pem.hpp>
#include <quelm/common/proto/compute.hpp>
#include <quelm/common/proto/grpc_codec.hpp>
#include <quelm/common/socket.hpp>
#include <quelm/common/url.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <vector>

namespace quelm_controller::app::node {

namespace {

namespace asio = boost::asio;
namespace log = quelm_common::log;
namespace proto = quelm_common::proto;
using db::repository::node::NodeRepository;
using Kind = NodeConnectionState::Kind;

constexpr std::string_view kTarget = "quelm_controller::app::node";
// Same text as wait_until_ready gives, so an https node without a CA certificate fails like any
// other lost connection.
constexpr std::string_view kTransportError = "transport error";

using Attempt = tl::expected<void, std::string>;

// Wall-clock seconds for last_seen; the retry grid uses steady_clock instead, so setting the
// system clock does not shift it.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Certificate and key files are read on a thread of their own, never on an I/O thread.
asio::thread_pool& file_threads() {
    // Created on first use and shared by the tasks of all nodes; with one thread, their file reads
    // run one after another.
    static asio::thread_pool pool(1);
    return pool;
}

using FileRead = tl::expected<std::string, std::string>;

asio::awaitable<FileRead> read_file(std::string path) {
    auto read = quelm_common::hand_back::run_elsewhere(
        file_threads().get_executor(), [path = std::move(path)] { return quelm_common::file::read_whole_file(path); });
    co_return co_await std::move(read);
}

// Whether the PEM text holds at least one certificate, and all of it reads.
bool readable_certificates(const std::string& text) {
    auto sections = quelm_common::pem::read_sections(text);
    if (!sections) return false;
    auto certificates = quelm_common::pem::decode_certificates(*sections);
    return certificates && !certificates->empty();
}

// Whether the PEM text holds a private key that reads.
bool readable_key(const std::string& text) {
    auto sections = quelm_common::pem::read_sections(text);
    if (!sections) return false;
    // Null when the text has no private key section; only the first such section is tried.
    const quelm_common::pem::Section* key = quelm_common::pem::first_private_key(*sections);
    return key && quelm_common::pem::decode_private_key(*key);
}

// What is wrong with the PEM contents of the TLS settings, if anything.
std::optional<std::string> tls_problem(const grpc::SslCredentialsOptions& ssl) {
    // Empty text passes here as "not configured"; attempt_grpc_connection refuses later to connect
    // over TLS without roots.
    if (!ssl.pem_root_certs.empty() && !readable_certificates(ssl.pem_root_certs))
        return "the CA certificate holds no valid PEM certificate";
    if (!ssl.pem_cert_chain.empty()) {
        if (!readable_certificates(ssl.pem_cert_chain)) return "the client certificate holds no valid PEM certificate";
        if (!readable_key(ssl.pem_private_key)) return "the client key holds no valid PEM private key";
    }
    return std::nullopt;
}

// "host:port" of a parsed URL, the scheme's port when none is written.
std::optional<std::string> channel_target(const quelm_common::url::Url& url) {
    // Host "n1" with port 8443 gives "n1:8443". A missing or empty host, or a scheme with no known
    // port and none written, gives nullopt.
    const auto& host = url.host();
    const auto port = url.port_or_known_default();
    if (!host || host->empty() || !port) return std::nullopt;
    return *host + ":" + std::to_string(*port);
}

// Replaces the connection state alone; last_seen and reconnect_attempts keep their values.
void set_state(StatusCell& cell, NodeConnectionState state) {
    std::lock_guard lock(cell.mutex);
    cell.status.connection_state = std::move(state);
}

}  // namespace

// Held jointly by the handle, the completion handler and a posted abort, so the cancellation
// signal outlives the handle for as long as the coroutine may still use its slot.
struct ConnectionTask::State {
    explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

    asio::strand<asio::any_io_executor> strand;
    asio::cancellation_signal signal;  // used on the strand only
    std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);

    std::mutex mutex;  // guards what follows
    bool finished = false;
    std::vector<grpc_bridge::Completer<bool>> joiners;
};

std::shared_ptr<ConnectionTask> ConnectionTask::spawn(const asio::any_io_executor& executor, ConnectionContext context) {
    auto state = std::make_shared<State>(asio::make_strand(executor));
    // The coroutine must read the very flag that abort() sets, so whatever the caller left in this
    // field is replaced.
    context.aborted = state->aborted;
    // Runs however the coroutine ends, by return or by exception, so joiners are released in both
    // cases.
    auto on_end = [state](std::exception_ptr) {
        std::vector<grpc_bridge::Completer<bool>> joiners;
        {
            std::lock_guard lock(state->mutex);
            state->finished = true;
            // Taken out under the lock but called after it, so no joiner runs with the mutex held.
            joiners.swap(state->joiners);
        }
        for (auto& joiner : joiners) joiner(true);
    };
    asio::co_spawn(state->strand, connection_loop_grpc(std::move(context)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(on_end)));
    return std::shared_ptr<ConnectionTask>(new ConnectionTask(std::move(state)));
}

// Dropping the last handle cancels the task but does not wait for it; whoever needs its end must
// call join() first.
ConnectionTask::~ConnectionTask() { abort(); }

void ConnectionTask::abort() {
    // Only the first call goes on, so the destructor does nothing after an explicit abort. The
    // flag is set before the signal is posted: a coroutine that resumes in between already sees
    // it.
    if (state_->aborted->exchange(true)) return;
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> ConnectionTask::join() {
    auto start = [state = state_](grpc_bridge::Completer<bool> done) -> std::function<void()> {
        // Test and registration share the mutex with the completion handler, so the task cannot
        // end between the two and leave this joiner waiting for ever.
        std::lock_guard lock(state->mutex);
        if (state->finished)
            done(true);
        else
            state->joiners.push_back(done);
        return {};
    };
    auto ended = grpc_bridge::await_completion<bool>(std::move(start));
    co_await std::move(ended);
}

asio::awaitable<void> connection_loop_grpc(ConnectionContext context) {
    // Moved out of the context, so the old handle is freed with this block instead of living as
    // long as the loop. The predecessor must have been aborted, since its loop returns in no other
    // case and the join would not complete.
    if (auto previous = std::move(context.predecessor)) {
        // What the replaced task left behind is stale: its stream is gone with it.
        co_await previous->join();
        if (*context.aborted) co_return;
        context.slot->set(nullptr);
        set_state(*context.status, NodeConnectionState::disconnected());
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto period = context.period;
    const auto start = std::chrono::steady_clock::now();
    auto due = start;  // the first tick completes at once
    for (;;) {
        Kind kind;
        {
            // The lock covers just the read and is gone before the attempt, which takes the same
            // mutex itself and may last for hours.
            std::lock_guard lock(context.status->mutex);
            kind = context.status->status.connection_state.kind();
        }
        if (kind == Kind::DISCONNECTED || kind == Kind::ERROR) {
            auto attempt = co_await attempt_grpc_connection(context);
            if (*context.aborted) co_return;
            if (!attempt)
                log::debug(kTarget, "gRPC connection attempt failed for node {}: {}", context.config.id, attempt.error());
        }
        auto now = std::chrono::steady_clock::now();
        // An attempt that ran past its mark does not wait here, so a stream that was up for long
        // is followed by a new attempt at once.
        if (now < due) {
            timer.expires_at(due);
            co_await timer.async_wait(asio::use_awaitable);
            if (*context.aborted) co_return;
            now = std::chrono::steady_clock::now();
        }
        // Missed ticks are skipped: the next one is the first mark of the grid after now.
        due = start + ((now - start) / period + 1) * period;
    }
}

// Keeps references into `context`, which must outlive the coroutine; it lives in the loop's frame.
// An aborted attempt also returns an empty success, so the caller has to test the flag before it
// reads the result.
asio::awaitable<Attempt> attempt_grpc_connection(ConnectionContext& context) {
    const config::NodeConfig& config = context.config;
    StatusCell& status = *context.status;
    const db::Database& db = context.db;
    const auto aborted = [&context] { return context.aborted->load(); };
    // A failed attempt: its message as one event, the state ERROR with it; the cause returned.
    auto fail = [&status](log::Level level, std::string message, std::string cause) -> Attempt {
        // Logged first, because the next line moves the message away.
        log::write(level, kTarget, message);
        set_state(status, NodeConnectionState::error(std::move(message)));
        return tl::unexpected(std::move(cause));
    };

    // 1-3. CONNECTING, one more attempt, stored.
    log::debug(kTarget, "Attempting gRPC connection to node: {} at {}/grpc", config.name, config.url);
    {
        std::lock_guard lock(status.mutex);
        status.status.connection_state = NodeConnectionState::connecting();
        // Counts attempts since the last successful subscription, which sets it back to 0.
        ++status.status.reconnect_attempts;
    }
    {
        // The database gets a copy, so the cell is not locked during the wait. A failed store is
        // logged and the attempt goes on.
        const NodeStatus copy = status.copy();
        auto store = NodeRepository::update_connection_state(db, copy.id, copy.connection_state.stored());
        auto stored = co_await std::move(store);
        if (aborted()) co_return Attempt{};
        if (!stored)
            log::error(kTarget, "Failed to persist connecting status for {}: {}", copy.id, stored.error().display());
    }

    // 4. The endpoint.
    auto url = quelm_common::url::Url::parse(config.url);
    std::optional<std::string> target;
    if (url) target = channel_target(*url);
    if (!target) {
        std::string cause = url ? "no host and port to connect to" : std::string(url.error().name());
        co_return fail(log::Level::Error, fmt::format("Invalid gRPC URL {}: {}", config.url, cause), cause);
    }

    // 5. TLS only for the exact prefix "https://"; the files are read anew every time.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one connection of this node's own
    std::shared_ptr<grpc::ChannelCredentials> credentials;
    // Stays true for plain connections, which have no certificate to verify.
    bool trust_anchors = true;
    if (config.url.rfind("https://", 0) == 0) {
        grpc::SslCredentialsOptions ssl;
        if (config.ca_cert_path) {
            auto read_ca = read_file(*config.ca_cert_path);
            auto ca = co_await std::move(read_ca);
            if (aborted()) co_return Attempt{};
            if (!ca)
                co_return fail(log::Level::Error,
                               fmt::format("Failed to read CA certificate from {}: {}", *config.ca_cert_path, ca.error()),
                               ca.error());
            ssl.pem_root_certs = std::move(*ca);
            log::info(kTarget, "Applied CA certificate from {}", *config.ca_cert_path);
        }
        // The node's certificate is matched against config.name, not the host in the URL, so it
        // must be issued for that name.
        arguments.SetSslTargetNameOverride(config.name);
        // With just one of the two paths set, no client certificate is presented.
        if (config.client_cert_path && config.client_key_path) {
            auto read_cert = read_file(*config.client_cert_path);
            auto cert = co_await std::move(read_cert);
            if (aborted()) co_return Attempt{};
            auto read_key = read_file(*config.client_key_path);
            auto key = co_await std::move(read_key);
            if (aborted()) co_return Attempt{};
            // Both files have been read by now; if both failed, the certificate's error is the one
            // reported.
            if (!cert)
                co_return fail(log::Level::Error,
                               fmt::format("Failed to read client certificate from {}: {}", *config.client_cert_path,
                                           cert.error()),
                               cert.error());
            if (!key)
                co_return fail(log::Level::Error,
                               fmt::format("Failed to read client key from {}: {}", *config.client_key_path, key.error()),
                               key.error());
            ssl.pem_cert_chain = std::move(*cert);
            ssl.pem_private_key = std::move(*key);
            log::info(kTarget, "Applied client certificate from {} and key from {}", *config.client_cert_path,
                      *config.client_key_path);
        }
        // Checked before gRPC sees the texts, so the message can tell which of CA, client
        // certificate and key is unreadable.
        if (auto problem = tls_problem(ssl))
            co_return fail(log::Level::Error, fmt::format("Failed to configure TLS for gRPC channel: {}", *problem),
                           *problem);
        log::info(kTarget, "Configured TLS for HTTPS gRPC connection to {}", config.url);
        // gRPC++ would take empty roots for its built-in ones; without a CA file nothing is trusted.
        trust_anchors = !ssl.pem_root_certs.empty();
        credentials = grpc::SslCredentials(ssl);
    } else {
        log::info(kTarget, "Using plain HTTP connection to {}", config.url);
        credentials = grpc::InsecureChannelCredentials();
    }

    // 6. Connect and wait until the connection is ready.
    const std::string connect_failure = fmt::format("Failed to connect to gRPC endpoint {}: ", config.url);
    if (!trust_anchors)
        co_return fail(log::Level::Warn, connect_failure + std::string(kTransportError), std::string(kTransportError));
    // Creating the channel does not connect it; wait_until_ready asks for the connection and
    // returns nullopt once it is up, or the cause of failure.
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(*target, credentials, arguments);
    auto connect = grpc_bridge::wait_until_ready(channel);
    auto unready = co_await std::move(connect);
    if (aborted()) co_return Attempt{};
    if (unready) co_return fail(log::Level::Warn, connect_failure + *unready, *unready);

    // 7. The channel goes into the slot.
    context.slot->set(channel);
    log::info(kTarget, "Stored gRPC channel for node: {}", config.name);

    // 8. The subscription.
    const std::string subscribe_failure = "Failed to subscribe to StateEvents: ";
    // The connection may have dropped since it became ready; this reports that without starting a
    // call.
    if (auto refused = grpc_bridge::not_ready(*channel)) {
        std::string cause = status_text(*refused);
        co_return fail(log::Level::Error, subscribe_failure + cause, cause);
    }
    proto::StateEventSubscription subscription;
    subscription.set_subscriber_id("controller-" + config.id);
    // The destructor cancels the call, so each co_return below ends the subscription too.
    grpc_bridge::ServerStream stream(channel, "/protocol.Compute/StateEvents", proto::to_byte_buffer(subscription));
    const bool accepted = co_await stream.accepted();
    if (aborted()) co_return Attempt{};
    if (!accepted) {
        // A refused stream carries its reason in the final status, which only finish() delivers.
        const grpc::Status refusal = co_await stream.finish();
        if (aborted()) co_return Attempt{};
        std::string cause = status_text(refusal);
        co_return fail(log::Level::Error, subscribe_failure + cause, cause);
    }

    // 9. Connected.
    {
        std::lock_guard lock(status.mutex);
        status.status.connection_state = NodeConnectionState::connected();
        status.status.last_seen = unix_now();
        status.status.reconnect_attempts = 0;
    }
    {
        const NodeStatus copy = status.copy();
        auto store = NodeRepository::update_connection_state(db, copy.id, copy.connection_state.stored());
        auto stored = co_await std::move(store);
        if (aborted()) co_return Attempt{};
        if (!stored)
            log::error(kTarget, "Failed to persist connected status for {}: {}", copy.id, stored.error().display());
    }
    log::info(kTarget, "Successfully connected to gRPC StateEvents for node: {}", config.name);

    // 10. The events, in stream order, the next read only once they are applied. Every event
    // that has come in meanwhile is taken and applied at once: one hand-off from gRPC, one wait
    // for the pool and one commit per batch, not per event.
    auto stream_error = [&status](const grpc::Status& failure) {
        std::string message = "gRPC StateEvents stream error: " + status_text(failure);
        log::error(kTarget, "{}", message);
        set_state(status, NodeConnectionState::error(std::move(message)));
    };
    for (;;) {
        auto messages = co_await stream.read_batch();
        if (aborted()) co_return Attempt{};
        // An empty batch is the end mark, not a pause: read_batch waits while the stream is open
        // and has nothing queued. A clean end sets no error and goes straight to step 11.
        if (messages.empty()) {
            const grpc::Status end = co_await stream.finish();
            if (aborted()) co_return Attempt{};
            if (!end.ok()) stream_error(end);
            break;
        }
        // The events before a message that does not decode are still applied.
        std::vector<proto::StateEvent> events;
        events.reserve(messages.size());
        std::optional<grpc::Status> undecodable;
        for (auto& message : messages) {
            auto event = proto::decode<proto::StateEvent>(proto::flatten(message));
            if (!event) {
                undecodable = proto::decode_failure_status(event.error());
                break;
            }
            events.push_back(std::move(*event));
        }
        // Empty when the very first message of the batch did not decode.
        if (!events.empty()) {
            {
                std::lock_guard lock(status.mutex);
                status.status.last_seen = unix_now();
            }
            auto apply = NodeManager::process_grpc_state_events(std::move(events), config.id, db, context.engine);
            // Awaited before the next read, which keeps batches in order. Meanwhile the stream
            // reads ahead until 256 messages or 1 MiB are queued; then flow control holds the node
            // back.
            co_await std::move(apply);
            if (aborted()) co_return Attempt{};
        }
        if (undecodable) {
            // The node has not ended the stream itself, so it is cancelled here; messages after
            // the undecodable one are dropped.
            stream.cancel();
            stream_error(*undecodable);
            break;
        }
    }

    // 11. The stream is over.
    log::warn(kTarget, "gRPC StateEvents stream ended for node: {}", config.name);
    // Cleared before the state changes, so code that sees this DISCONNECTED no longer finds the
    // dead channel in the slot.
    context.slot->set(nullptr);
    log::info(kTarget, "Cleared gRPC channel for disconnected node: {}", config.name);
    set_state(status, NodeConnectionState::disconnected());
    co_return Attempt{};
}

}  // namespace quelm_controller::app::node
