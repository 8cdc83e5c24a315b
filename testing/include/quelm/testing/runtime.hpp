// The program's runtime for tests: one io_context run by 4 threads, and a blocking call that
// runs one coroutine on it to completion.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Polls `condition` every millisecond for up to `timeout`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace quelm_testing
