// The program's runtime for tests: one io_context run by 4 threads, and blocking calls that
// run one coroutine on it to completion.
#pragma once

#include <quelm/testing/support.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace quelm_testing {

class Runtime {
public:
    explicit Runtime(int threads = 4) : io_(threads), work_(boost::asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runtime() { stop(); }
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Ends the threads; coroutines still suspended are destroyed with the runtime.
    void stop() {
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    boost::asio::io_context& context() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs `work` on the runtime and waits for its result (an exception is rethrown here).
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        std::promise<T> done;
        auto result = done.get_future();
        boost::asio::co_spawn(io_, std::move(work), [&done](std::exception_ptr e, T value) {
            if (e) done.set_exception(e);
            else done.set_value(std::move(value));
        });
        return result.get();
    }

    void run(boost::asio::awaitable<void> work) {
        std::promise<void> done;
        auto result = done.get_future();
        boost::asio::co_spawn(io_, std::move(work), [&done](std::exception_ptr e) {
            if (e) done.set_exception(e);
            else done.set_value();
        });
        result.get();
    }

    // The same for a function that makes the coroutine (a lambda kept alive by the spawn).
    template <class F>
    auto run(F f) {
        return boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future).get();
    }

    // Starts the coroutine made by `f`; its future gives the result.
    template <class F>
    auto start(F f) {
        return boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future);
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Suspends the calling coroutine for `d`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace quelm_testing
