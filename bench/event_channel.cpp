// The change-event channel: one publisher, four subscribers (each on its own thread, awaiting
// the channel), 1,000,000 state events; against a reference fan-out in the same run (one
// mutex, a condition variable and an unbounded queue per subscriber).
//
//   bench_event_channel [events]
//
// Two channel rounds: free-running (the publisher never waits; slow subscribers are told what
// they missed), and paced (the publisher stays within half the ring of the slowest
// subscriber, i.e. every subscriber keeps up), where no event may be lost.
#include "db/event.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace quelm_controller::db::event;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSubscribers = 4;

Event state_event() {
    return Event::make(Operation::StateUpdated, ResourceType::ve, "6f1c2d3e-0000-4000-8000-000000000001", "node-1",
                       std::nullopt)
        .extend(StateUpdate{"RUNNING"});
}

struct Round {
    double seconds = 0;
    std::uint64_t received[kSubscribers] = {};
    std::uint64_t missed[kSubscribers] = {};
};

Round channel_round(std::uint64_t events, bool paced) {
    Round round;
    std::atomic<std::uint64_t> progress[kSubscribers] = {};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kSubscribers; ++s) {
        threads.emplace_back([&, s] {
            boost::asio::io_context io;
            auto receiver = subscribe_to_db_events();
            ++ready;
            boost::asio::co_spawn(
                io,
                [&]() -> boost::asio::awaitable<void> {
                    std::uint64_t seen = 0;
                    while (seen < events) {
                        auto got = co_await receiver.recv();
                        if (auto* lag = std::get_if<Lagged>(&got)) {
                            round.missed[s] += lag->missed;
                            seen += lag->missed;
                        } else {
                            ++round.received[s];
                            ++seen;
                        }
                        progress[s].store(seen, std::memory_order_release);
                    }
                },
                boost::asio::detached);
            io.run();
        });
    }
    while (ready.load() < kSubscribers) std::this_thread::yield();
    const auto event = state_event();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < events; ++i) {
        if (paced) {
            for (int s = 0; s < kSubscribers; ++s)
                while (i - progress[s].load(std::memory_order_acquire) > kChannelCapacity / 2) std::this_thread::yield();
        }
        publish_db_event(event);
    }
    for (auto& t : threads) t.join();
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return round;
}

Round reference_round(std::uint64_t events) {
    Round round;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Event> queues[kSubscribers];
    std::vector<std::thread> threads;
    for (int s = 0; s < kSubscribers; ++s) {
        threads.emplace_back([&, s] {
            while (round.received[s] < events) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return !queues[s].empty(); });
                Event e = std::move(queues[s].front());
                queues[s].pop_front();
                lock.unlock();
                ++round.received[s];
            }
        });
    }
    const auto event = state_event();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < events; ++i) {
        {
            std::lock_guard lock(mutex);
            for (auto& q : queues) q.push_back(event);
        }
        cv.notify_all();
    }
    for (auto& t : threads) t.join();
    round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return round;
}

void report(const char* name, const Round& r, std::uint64_t events) {
    std::uint64_t received = 0, missed = 0;
    for (int s = 0; s < kSubscribers; ++s) {
        received += r.received[s];
        missed += r.missed[s];
    }
    fmt::print("{:<28} {:>8.3f} s  {:>12.0f} events/s published  {:>12} delivered  {:>10} missed\n", name, r.seconds,
               events / r.seconds, received, missed);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    fmt::print("{} events, 1 publisher, {} subscribers, ring of {}\n", events, kSubscribers, kChannelCapacity);
    report("reference (mutex + queues)", reference_round(events), events);
    report("channel, free-running", channel_round(events, false), events);
    const auto paced = channel_round(events, true);
    report("channel, paced", paced, events);
    for (int s = 0; s < kSubscribers; ++s) {
        if (paced.received[s] != events) {
            fmt::print("LOST: subscriber {} received {} of {}\n", s, paced.received[s], events);
            return 1;
        }
    }
    fmt::print("paced round: every subscriber received all {} events\n", events);
    return 0;
}
