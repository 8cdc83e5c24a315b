// What the pool's tests note of an awaited statement whose runtime ends under it.
#pragma once

#include "db/pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace quelm_controller::db::test {

// What became of one awaited statement whose runtime ended under it.
struct Abandoned {
    std::promise<void> awaiting;      // set just before the statement is awaited
    std::promise<void> body_started;  // set when its body starts on a database thread
    std::atomic<bool> body_ran{false}, body_over{false}, resumed{false}, frame_gone{false};
    std::atomic<bool> body_over_when_frame_gone{false};
    std::thread::id frame_gone_on;  // written before frame_gone
};

// Notes in `a` when the coroutine frame that holds it is destroyed.
struct FrameEnd {
    Abandoned& a;
    ~FrameEnd() {
        a.body_over_when_frame_gone = a.body_over.load();
        a.frame_gone_on = std::this_thread::get_id();
        a.frame_gone = true;
    }
};

// Spawns on `io` a coroutine that awaits `db.run` of a body that calls `hold`, then runs a
// statement.
inline void spawn_held_run(boost::asio::io_context& io, const Database& db, Abandoned& a, std::function<void()> hold = [] {}) {
    boost::asio::co_spawn(
        io,
        [&db, &a, hold]() -> boost::asio::awaitable<void> {
            FrameEnd end{a};
            auto body = [&a, &hold](Connection& c) {
                a.body_ran = true;
                a.body_started.set_value();
                hold();
                auto r = c.execute_raw("SELECT 1");
                a.body_over = true;
                return r;
            };
            a.awaiting.set_value();
            auto r = co_await db.run(body);
            (void)r;
            a.resumed = true;
        },
        boost::asio::detached);
}

}  // namespace quelm_controller::db::test
