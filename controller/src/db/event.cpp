/*
 * Broadcasts change events inside the process through one ring buffer guarded by a mutex.
 * Publishing writes an event at the next sequence number and signals the subscribers that are
 * waiting; each receiver keeps its own position and copies events out at its own pace. A publisher
 * never waits for a slow reader: old slots are overwritten, and the reader finds out from its
 * position how many events it lost. Waiting and taking are separate steps, so `recv` alternates
 * between `try_recv` and `ready`.
 */
#include "db/event.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/uuid.hpp>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <vector>

namespace quelm_controller::db::event {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::event";

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The JSON dump adds the quotes and escapes special characters, so a text "null" stays distinct
// from an absent value.
std::string quoted_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text).dump() : "null";
}

}  // namespace

std::string_view operation_name(Operation operation) {
    // Indexed by the enumerator's value, so the order must match the declaration of `Operation`.
    static constexpr std::array<std::string_view, 4> names = {"Created", "Updated", "Deleted", "StateUpdated"};
    return names[static_cast<std::size_t>(operation)];
}

Event Event::make(Operation operation, ResourceType resource_type, std::string_view resource_id,
                  std::optional<std::string> node_id, std::optional<std::string> request_id) {
    Event e;
    e.event_id = quelm_common::uuid::Uuid::new_v4().to_string();
    e.operation = operation;
    e.resource_type = resource_type;
    e.resource_id = std::string(resource_id);
    e.timestamp = Timestamp::now();
    e.node_id = std::move(node_id);
    e.request_id = std::move(request_id);
    return e;
}

std::string Event::debug() const {
    return fmt::format(
        "Event {{ event_id: {}, operation: {}, resource_type: {}, resource_id: {}, timestamp: {}, node_id: {}, "
        "request_id: {}, extra: {} }}",
        nlohmann::json(event_id).dump(), operation_name(operation), model::durable_task::debug_name(resource_type),
        nlohmann::json(resource_id).dump(), quelm_common::datetime::format_rfc3339(timestamp),
        quoted_or_null(node_id), quoted_or_null(request_id), extra.dump());
}

void to_json(nlohmann::json& j, const StateUpdate& update) { j = nlohmann::json{{"state", update.state}}; }

void to_json(nlohmann::json& j, const TaskUpdate& update) {
    j = nlohmann::json{{"state", update.state},
                       {"operation_type", update.operation_type},
                       {"resource_type", update.resource_type},
                       {"resource_id", update.resource_id}};
}

// ---- the channel ----

struct Channel;

// The shared pointer keeps the channel and its mutex alive for as long as a receiver may still
// need to unsubscribe.
struct Receiver::State {
    std::shared_ptr<Channel> channel;
    std::uint64_t position = 0;        // sequence number of the next event to read
    std::shared_ptr<Wake> wake;        // set while a receive waits; guarded by the channel's mutex
};

struct Channel {
    std::mutex mutex;
    // Sequence number n lives in slot n % kChannelCapacity; numbers keep rising while slots are
    // reused.
    std::vector<Event> ring = std::vector<Event>(kChannelCapacity);
    std::uint64_t next = 0;  // sequence number of the next event published
    // Not owned: each pointer is removed by its receiver's destructor before the state is freed.
    std::vector<Receiver::State*> subscribers;

    // The caller must hold `mutex`, since both the ring and the receiver's position are touched.
    std::optional<Received> take(Receiver::State& s) {
        if (s.position == next) return std::nullopt;
        // With a capacity of 1024 and `next` at 1030, the oldest held event is 6. A receiver at
        // position 2 gets a lag of 4, moves to 6 and reads event 6 on the following call.
        const std::uint64_t oldest = next > kChannelCapacity ? next - kChannelCapacity : 0;
        if (s.position < oldest) {
            Lagged lag{oldest - s.position};
            s.position = oldest;
            return Received(lag);
        }
        // The event is copied, not moved, because other subscribers may still have to read the
        // same slot.
        return Received(ring[s.position++ % kChannelCapacity]);
    }
};

namespace {

std::shared_ptr<Channel> channel() {
    // Created once, on the first publish or subscribe; never closed.
    static const std::shared_ptr<Channel> instance = std::make_shared<Channel>();
    return instance;
}

}  // namespace

Receiver::Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
Receiver::Receiver(Receiver&&) noexcept = default;
Receiver& Receiver::operator=(Receiver&& other) noexcept {
    if (this != &other) {
        // Takes over the old subscription, whose destructor unsubscribes it at the end of this
        // block; overwriting `state_` directly would free a state still listed in the channel.
        Receiver dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

Receiver::~Receiver() {
    // A moved-from receiver has no state and nothing to unsubscribe.
    if (!state_) return;
    auto& ch = *state_->channel;
    std::lock_guard lock(ch.mutex);
    std::erase(ch.subscribers, state_.get());
}

std::optional<Received> Receiver::try_recv() {
    auto& ch = *state_->channel;
    std::lock_guard lock(ch.mutex);
    return ch.take(*state_);
}

boost::asio::awaitable<void> Receiver::ready() {
    auto& ch = *state_->channel;
    auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        // A wake-up channel for this wait only, so that none outlives the waiter's executor.
        auto wake = std::make_shared<Wake>(executor, 1);
        {
            std::lock_guard lock(ch.mutex);
            // Checking the position and storing the wake-up channel under one lock closes the gap
            // in which an event could be published unnoticed. A signal sent after the lock is
            // released but before the receive starts is kept in the one-place buffer.
            if (state_->position != ch.next) co_return;
            state_->wake = wake;
        }
        boost::system::error_code ec;
        co_await wake->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        {
            std::lock_guard lock(ch.mutex);
            state_->wake.reset();
        }
        // Cancellation leaves by exception, after `wake` has been cleared; otherwise the loop
        // checks the position again.
        if (ec == boost::asio::error::operation_aborted || ec == boost::asio::experimental::error::channel_cancelled)
            throw boost::system::system_error(ec);
    }
}

boost::asio::awaitable<Received> Receiver::recv() {
    for (;;) {
        if (auto got = try_recv()) co_return std::move(*got);
        co_await ready();
    }
}

// A waiter's wake-up channel belongs to its executor's context: it is signalled here under
// the channel's mutex, which the waiter holds to let go of it, and never owned here, so that
// it is never destroyed on the publishing thread, where its context may already be gone.
void publish_db_event(Event event) {
    auto ch = channel();
    {
        std::lock_guard lock(ch->mutex);
        // Without subscribers neither the ring nor `next` changes, and the event is not moved
        // from, so its id can still be logged below.
        if (!ch->subscribers.empty()) {
            ch->ring[ch->next % kChannelCapacity] = std::move(event);
            ++ch->next;
            for (auto* s : ch->subscribers) {
                // The result can be ignored: if the buffer is full, a wake-up is already pending,
                // and one is enough for any number of events.
                if (s->wake) s->wake->try_send(boost::system::error_code{});
            }
            return;
        }
    }
    quelm_common::log::debug(kTarget, "No subscribers for database event: {}", event.event_id);
}

Receiver subscribe_to_db_events() {
    auto ch = channel();
    auto state = std::make_shared<Receiver::State>();
    state->channel = ch;
    std::lock_guard lock(ch->mutex);
    // Read under the same lock as the registration, so the subscriber sees nothing older and
    // misses nothing published afterwards.
    state->position = ch->next;
    ch->subscribers.push_back(state.get());
    return Receiver(std::move(state));
}

std::size_t subscriber_count() {
    auto ch = channel();
    std::lock_guard lock(ch->mutex);
    return ch->subscribers.size();
}

}  // namespace quelm_controller::db::event
