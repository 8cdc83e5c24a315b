// The one-shot channel of a sub-task outcome: what a receiver gets in each order of events, where
// it resumes, and what a context that ends under a waiting receiver leaves behind.
#include "durable_tasks/oneshot.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace durable_tasks::oneshot {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// What happens to the sending end, and when.
enum class Sent { BeforeTheWait, WhileWaiting, DroppedBeforeTheWait, DroppedWhileWaiting };

TEST(Oneshot, TheReceiverGetsTheOutcomeOrTheCloseOnItsOwnExecutorNeverInsideTheSendersCall) {
    struct Case {
        const char* name;
        Sent sent;
        std::optional<Outcome> expected;
    };
    const Case cases[] = {
        {"sent before the wait", Sent::BeforeTheWait, Outcome(json("early"))},
        {"sent while waiting", Sent::WhileWaiting, Outcome(json("late"))},
        {"dropped before the wait", Sent::DroppedBeforeTheWait, std::nullopt},
        {"dropped while waiting", Sent::DroppedWhileWaiting, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto strand = asio::make_strand(io);
        auto ends = channel();
        Sender& sender = ends.first;
        Receiver& receiver = ends.second;
        const bool before = c.sent == Sent::BeforeTheWait || c.sent == Sent::DroppedBeforeTheWait;
        const bool drop = c.sent == Sent::DroppedBeforeTheWait || c.sent == Sent::DroppedWhileWaiting;
        auto finish = [&, value = c.expected] {
            if (drop) sender = Sender();
            else EXPECT_TRUE(sender.send(*value));
        };
        if (before) finish();
        std::optional<std::optional<Outcome>> got;
        bool on_strand = false;
        auto awaiting = [&]() -> asio::awaitable<void> {
            auto received = receiver.receive();
            got = co_await std::move(received);
            on_strand = strand.running_in_this_thread();
        };
        asio::co_spawn(strand, awaiting(), asio::detached);
        io.poll();
        if (!before) {
            ASSERT_FALSE(got);
            // From another thread, with nothing of the receiver's run there.
            std::thread(finish).join();
            EXPECT_FALSE(got);
        }
        io.run();
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.expected);
        EXPECT_TRUE(on_strand);
    }
}

// A context ends while a coroutine of its waits with the receiver in its frame: the frame ends
// with the context, on the thread that ends it; a send that comes later from another thread is
// refused and reaches nothing of the context's (the address sanitizer tells).
TEST(Oneshot, AReceiverWaitingWhenItsContextEndsEndsWithItAndALaterSendIsRefused) {
    auto [sender, receiver] = channel();
    Sender later = std::move(sender);
    std::thread::id frame_gone_on;
    bool resumed = false;
    auto awaiting = [&](Receiver mine) -> asio::awaitable<void> {
        struct End {
            std::thread::id* on;
            ~End() { *on = std::this_thread::get_id(); }
        } end{&frame_gone_on};
        auto received = mine.receive();
        co_await std::move(received);
        resumed = true;
    };
    {
        asio::io_context io;
        asio::co_spawn(asio::make_strand(io), awaiting(std::move(receiver)), asio::detached);
        io.poll();
    }
    EXPECT_EQ(frame_gone_on, std::this_thread::get_id());
    EXPECT_FALSE(resumed);
    bool accepted = true;
    std::thread([&accepted, &later] { accepted = later.send(Outcome(json("too late"))); }).join();
    EXPECT_FALSE(accepted);
}

}  // namespace
}  // namespace durable_tasks::oneshot
