// Hands each COMPLETED change event of a task to the benchmark client waiting for it.
#pragma once

#include "db/event.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>

namespace quelm_bench {

// Matches completion events from one dispatch loop with clients that each wait for one task id.
// Either side may come first: wait() leaves a signal in waiting_, and dispatch() leaves the id in
// early_ when it finds no signal. Both maps are touched under mutex_, so an id is handed over
// exactly one way.
class Completions {
public:
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    boost::asio::awaitable<void> wait(const std::string& id) {
        // Room for one message lets dispatch() send between the unlock below and the receive; the
        // signal is buffered until the receive takes it.
        auto signal = std::make_shared<Signal>(co_await boost::asio::this_coro::executor, 1);
        {
            std::lock_guard lock(mutex_);
            // The completion came before this call: the id is used up and there is nothing to wait
            // for.
            if (early_.erase(id)) co_return;
            waiting_[id] = signal;
        }
        boost::system::error_code ec;
        co_await signal->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

    // Reads events until `total` completions were seen.
    boost::asio::awaitable<void> dispatch(quelm_controller::db::event::Receiver receiver, int total) {
        for (int seen = 0; seen < total;) {
            auto got = co_await receiver.recv();
            const auto* e = std::get_if<quelm_controller::db::event::Event>(&got);
            // Anything but an event means completions may have been missed, and a client could
            // then wait forever, so the process ends.
            if (!e) fail("the benchmark fell behind the change-event channel");
            if (e->operation != quelm_controller::db::event::Operation::Updated) continue;
            const std::string state = e->extra.value("state", "");
            if (state == "FAILED") fail("a task failed");
            if (state != "COMPLETED") continue;
            // Counted before the lookup, so early completions count towards `total` too.
            ++seen;
            std::shared_ptr<Signal> signal;
            {
                std::lock_guard lock(mutex_);
                auto it = waiting_.find(e->resource_id);
                if (it == waiting_.end()) {
                    early_.insert(e->resource_id);
                    continue;
                }
                // Taken out under the lock but signalled after it is released; the shared pointer
                // keeps the channel alive meanwhile.
                signal = std::move(it->second);
                waiting_.erase(it);
            }
            signal->try_send(boost::system::error_code{});
        }
    }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "%s\n", what);
        std::exit(1);
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Signal>> waiting_;
    std::set<std::string> early_;
};

}  // namespace quelm_bench
