// Change events: every change of the stored record is announced on one process-wide
// broadcast channel that any number of in-process subscribers read.
#pragma once

#include "db/model/durable_task.hpp"
#include "db/value.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quelm_controller::db::event {

using model::durable_task::OperationType;
using model::durable_task::ResourceType;
using model::durable_task::TaskStatus;

enum class Operation { Created, Updated, Deleted, StateUpdated };

std::string_view operation_name(Operation operation);

struct Event {
    std::string event_id;
    Operation operation = Operation::Created;
    ResourceType resource_type = ResourceType::node;
    std::string resource_id;
    Timestamp timestamp;
    std::optional<std::string> node_id;
    std::optional<std::string> request_id;
    nlohmann::json extra = nlohmann::json::object();  // members in ascending byte order of their names

    // A fresh event: a new v4 id, the current time and no extra members.
    static Event make(Operation operation, ResourceType resource_type, std::string_view resource_id,
                      std::optional<std::string> node_id, std::optional<std::string> request_id);

    // Merges the members of `record`'s JSON form into `extra` (replacing equal names). A record
    // that cannot be serialized, or whose form is not an object, leaves the event as it was.
    template <typename R>
    Event extend(const R& record) && {
        try {
            nlohmann::json value = record;
            if (value.is_object())
                for (auto& [name, member] : value.items()) extra[name] = std::move(member);
        } catch (...) {
        }
        return std::move(*this);
    }

    // "Event { event_id: ..., operation: Created, ... }", the eight fields in order.
    std::string debug() const;
};

// A VE's stored state, for StateUpdated events.
struct StateUpdate {
    std::string_view state;
};
void to_json(nlohmann::json& j, const StateUpdate& update);

// A task's status and the resource it acts on, for task events.
struct TaskUpdate {
    TaskStatus state;
    OperationType operation_type;
    ResourceType resource_type;
    std::string_view resource_id;
};
void to_json(nlohmann::json& j, const TaskUpdate& update);

// The channel holds this many of the latest events for slow subscribers.
inline constexpr std::size_t kChannelCapacity = 1024;

// What a subscriber missed because it fell further behind than the channel holds.
struct Lagged {
    std::uint64_t missed = 0;
};

using Received = std::variant<Event, Lagged>;

// One subscription. Dropping it unsubscribes.
class Receiver {
public:
    struct State;
    explicit Receiver(std::shared_ptr<State> state);
    Receiver(Receiver&&) noexcept;
    Receiver& operator=(Receiver&&) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // The next event, or a lag report after which the oldest held event follows. Waits while
    // nothing is there; cancellable through the awaiting operation's cancellation slot.
    boost::asio::awaitable<Received> recv();

    // The same without waiting: nullopt while nothing is there.
    std::optional<Received> try_recv();

    // Waits until try_recv() has something, taking nothing; cancellable like recv(). A wait
    // that loses a race against another operation loses no event. Cancel a wait only from the
    // strand it runs on: on a runtime of several threads a publish may be completing it on
    // another thread at that moment.
    boost::asio::awaitable<void> ready();

private:
    std::shared_ptr<State> state_;
};

// Sends the event to every current subscriber without waiting for any of them. With no
// subscriber the event is dropped (DEBUG "No subscribers for database event: <id>").
void publish_db_event(Event event);

// A new subscriber that receives every event published from now on.
Receiver subscribe_to_db_events();

// The number of current subscribers (lets a test wait until a background subscriber is there).
std::size_t subscriber_count();

}  // namespace quelm_controller::db::event
