#include "quelm/keystone/broadcast.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using StringChannel = keystone_middleware::broadcast::Channel<std::string>;

// Receivers on two contexts, each on a strand of its own, and the value sent (or the channel
// closed) from a thread of neither: every receiver resumes on its own strand with what was sent.
TEST(BroadcastChannel, ReceiversOnOtherContextsResumeOnTheirOwnExecutors) {
    struct Case {
        const char* name;
        std::optional<std::string> sent;  // nullopt: the sender goes away
    };
    const Case cases[] = {{"sent", "token"}, {"closed", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto channel = StringChannel::make();
        auto& receiver = channel.second;
        asio::io_context first, second;
        struct Seen {
            std::optional<std::string> value = "nothing yet";
            bool on_strand = false;
        } seen[2];
        auto receive = [&receiver](asio::strand<asio::io_context::executor_type> strand,
                                   Seen& out) -> asio::awaitable<void> {
            auto received = receiver.recv();
            out.value = co_await std::move(received);
            out.on_strand = strand.running_in_this_thread();
        };
        {
            auto on_first = asio::make_strand(first);
            auto on_second = asio::make_strand(second);
            asio::co_spawn(on_first, receive(on_first, seen[0]), asio::detached);
            asio::co_spawn(on_second, receive(on_second, seen[1]), asio::detached);
        }
        first.poll();
        second.poll();
        std::thread([&c, sender = std::move(channel.first)]() mutable {
            if (c.sent) {
                sender.send(*c.sent);
            } else {
                auto gone = std::move(sender);
            }
        }).join();
        first.run();
        second.run();
        for (const auto& s : seen) {
            EXPECT_EQ(s.value, c.sent);
            EXPECT_TRUE(s.on_strand);
        }
    }
}

// A receiver's context that ends before the value comes takes the waiting receiver with it;
// the value sent later from another thread reaches nothing of that context.
TEST(BroadcastChannel, AReceiverWhoseContextEndedFirstIsGoneWhenTheValueComes) {
    auto channel = StringChannel::make();
    auto& receiver = channel.second;
    bool resumed = false;
    auto frame_alive = std::make_shared<int>(0);
    {
        asio::io_context io;
        auto receive = [&receiver, &resumed]([[maybe_unused]] std::shared_ptr<int> alive) -> asio::awaitable<void> {
            auto received = receiver.recv();
            co_await std::move(received);
            resumed = true;
        };
        asio::co_spawn(asio::make_strand(io), receive(frame_alive), asio::detached);
        io.poll();
        EXPECT_EQ(frame_alive.use_count(), 2);  // the receiver waits
    }
    EXPECT_EQ(frame_alive.use_count(), 1);  // and ended with its context
    std::thread([sender = std::move(channel.first)]() mutable { sender.send("late"); }).join();
    EXPECT_FALSE(resumed);
}

}  // namespace
