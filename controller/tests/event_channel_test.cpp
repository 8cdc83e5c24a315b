// The process-wide change-event channel and the event record.
#include "db/event.hpp"

#include "db_async.hpp"

#include <quelm/common/log.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::db::event {
namespace {

// The given id becomes resource_id; event_id is made afresh for each event. The two empty
// arguments are node_id and request_id.
Event node_event(std::string id) {
    return Event::make(Operation::Updated, ResourceType::node, id, std::nullopt, std::nullopt);
}

// Takes what is already waiting, in order, and stops at the first empty try_recv, so events must
// be published before the call. A Lagged notice fails the test but does not end the loop.
std::vector<std::string> drain_ids(Receiver& r) {
    std::vector<std::string> ids;
    while (auto got = r.try_recv()) {
        EXPECT_TRUE(std::holds_alternative<Event>(*got));
        if (auto* e = std::get_if<Event>(&*got)) ids.push_back(e->resource_id);
    }
    return ids;
}

TEST(EventChannel, PublishWithoutSubscriberIsDroppedAndLoggedAtDebug) {
    quelm_common::log::init("quelm_controller::db::event=debug");
    ::testing::internal::CaptureStdout();
    auto lost = node_event("before");
    // Copied before the event is moved away, since the log line is looked up by this id.
    const std::string id = lost.event_id;
    publish_db_event(std::move(lost));
    const auto out = ::testing::internal::GetCapturedStdout();
    quelm_common::log::init("");
    EXPECT_NE(out.find("No subscribers for database event: " + id), std::string::npos) << out;

    // A subscriber that comes later must not find the lost event in the channel, just the one
    // published after it.
    auto r = subscribe_to_db_events();
    EXPECT_FALSE(r.try_recv().has_value());
    publish_db_event(node_event("after"));
    EXPECT_EQ(drain_ids(r), std::vector<std::string>{"after"});
}

// A receiver's view starts at its subscription: `a` sees 1 to 4, while `b`, which joined after 1,
// sees 2 to 4.
TEST(EventChannel, EverySubscriberGetsEveryLaterEventInOneOrder) {
    auto a = subscribe_to_db_events();
    publish_db_event(node_event("1"));
    auto b = subscribe_to_db_events();
    for (auto id : {"2", "3", "4"}) publish_db_event(node_event(id));
    EXPECT_EQ(drain_ids(a), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(drain_ids(b), (std::vector<std::string>{"2", "3", "4"}));
}

// With a capacity of N, events 0 to N-1 all fit. One more, numbered N, pushes out 0, so the
// receiver is first told that it missed 1 and then reads 1 to N, again N events.
TEST(EventChannel, RingHoldsItsCapacityAndReportsWhatASlowSubscriberMissed) {
    {
        auto r = subscribe_to_db_events();
        for (std::size_t i = 0; i < kChannelCapacity; ++i) publish_db_event(node_event(std::to_string(i)));
        auto ids = drain_ids(r);
        ASSERT_EQ(ids.size(), kChannelCapacity);
        EXPECT_EQ(ids.front(), "0");
        EXPECT_EQ(ids.back(), std::to_string(kChannelCapacity - 1));
    }
    auto r = subscribe_to_db_events();
    for (std::size_t i = 0; i < kChannelCapacity + 1; ++i) publish_db_event(node_event(std::to_string(i)));
    // The loss is reported ahead of the events that remain, and once: drain_ids below would fail
    // on a second Lagged.
    auto first = r.try_recv();
    ASSERT_TRUE(first && std::holds_alternative<Lagged>(*first));
    EXPECT_EQ(std::get<Lagged>(*first).missed, 1u);
    auto ids = drain_ids(r);
    ASSERT_EQ(ids.size(), kChannelCapacity);
    EXPECT_EQ(ids.front(), "1");
    EXPECT_EQ(ids.back(), std::to_string(kChannelCapacity));
}

TEST(EventChannel, WaitingReceiverWakesForAnEventFromAnotherThread) {
    // Subscribed before the thread starts, so the event reaches this receiver even if it is
    // published before recv begins to wait. The 50 ms delay makes it likely that recv is already
    // suspended by then.
    auto r = subscribe_to_db_events();
    std::thread publisher([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        publish_db_event(node_event("late"));
    });
    auto got = test::run_coroutine(r.recv());
    publisher.join();
    ASSERT_TRUE(std::holds_alternative<Event>(got));
    EXPECT_EQ(std::get<Event>(got).resource_id, "late");
}

// The waiter's context ends as soon as its receive is over, often while the publisher is
// still in its call: nothing of the waiter's may be left for the publisher to destroy.
TEST(EventChannel, AWaitersContextMayEndWhileThePublisherIsStillInItsCall) {
    // The overlap depends on thread timing, so it is tried many times, with a new receiver and
    // thread in each round.
    for (int round = 0; round < 300; ++round) {
        auto r = subscribe_to_db_events();
        std::atomic<bool> waiting{false};
        std::thread publisher([&waiting] {
            while (!waiting.load()) std::this_thread::yield();
            publish_db_event(node_event("round"));
        });
        auto wait = [&r, &waiting]() -> boost::asio::awaitable<Received> {
            // Raised just before recv, so the publisher's call falls close to the moment the
            // receiver suspends.
            waiting.store(true);
            co_return co_await r.recv();
        };
        auto got = test::run_coroutine(wait());
        publisher.join();
        ASSERT_TRUE(std::holds_alternative<Event>(got)) << round;
    }
}

// Serialises to a bare JSON string, which has no names to merge.
struct Text {
    std::string value;
};
void to_json(nlohmann::json& j, const Text& t) { j = t.value; }
// Serialises to an object with one member, whose key is the `name` value: Pair{"b", 1} gives
// {"b":1}.
struct Pair {
    std::string name;
    int value;
};
void to_json(nlohmann::json& j, const Pair& p) { j = nlohmann::json{{p.name, p.value}}; }

TEST(Event, ExtendMergesObjectsOnlyAndReplacesEqualNames) {
    // The second "b" replaces the first, so 1 becomes 3. The dump lists "a" first because the JSON
    // object keeps its keys sorted, not in order of insertion.
    auto e = node_event("n1").extend(Pair{"b", 1}).extend(Pair{"a", 2}).extend(Pair{"b", 3});
    EXPECT_EQ(e.extra.dump(), R"({"a":2,"b":3})");
    // A string and a number are not objects, so both leave `extra` as it was.
    e = std::move(e).extend(Text{"plain"}).extend(7);
    EXPECT_EQ(e.extra.dump(), R"({"a":2,"b":3})");
}

TEST(Event, TaskUpdateExtraAndIdentifiers) {
    const TaskUpdate update{TaskStatus::RUNNING, OperationType::start, ResourceType::ve, "u1"};
    auto e = Event::make(Operation::Created, ResourceType::task, "t1", "n1", std::nullopt).extend(update);
    EXPECT_EQ(e.extra.dump(), R"({"operation_type":"start","resource_id":"u1","resource_type":"ve","state":"RUNNING"})");
    auto f = node_event("n1");
    EXPECT_NE(e.event_id, f.event_id);
    for (const auto& id : {e.event_id, f.event_id}) {
        // The usual UUID text: groups of 8, 4, 4, 4 and 12 lower-case hex digits, 32 in all, plus
        // hyphens at 8, 13, 18 and 23.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23)
                EXPECT_EQ(id[i], '-');
            else
                EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
        }
    }
    auto s = Event::make(Operation::StateUpdated, ResourceType::ve_template, "u", "n1", std::nullopt)
                 .extend(StateUpdate{"RUNNING"});
    const auto debug = s.debug();
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The timestamp varies, so the text before and after it is checked separately.
    EXPECT_EQ(debug.rfind("Event { event_id: \"" + s.event_id + "\", operation: StateUpdated, resource_type: VeTemplate, "
                          "resource_id: \"u\", timestamp: ", 0), 0u) << debug;
    EXPECT_NE(debug.find(R"(node_id: "n1", request_id: null, extra: {"state":"RUNNING"} })"), std::string::npos) << debug;
}

}  // namespace
}  // namespace quelm_controller::db::event
