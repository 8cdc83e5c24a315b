/*
 * Runs a start-up coroutine on a pool of worker threads while the calling thread blocks on a
 * future for its result. Once it completes, with success or failure, the remaining tasks are ended
 * and the result becomes the exit status.
 */
#include "app/runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quelm_controller::app {

namespace {

constexpr int kWorkerThreads = 4;

void print_failure(const AppError& error) {
    std::fprintf(stderr, "Error: %s\n", error.rendering().c_str());
    // Flushed here because std::_Exit need not flush streams.
    std::fflush(stderr);
}

}  // namespace

int run_program(boost::asio::awaitable<StartupResult> program, OnFailure on_failure) {
    std::optional<boost::asio::io_context> runtime;
    try {
        runtime.emplace(kWorkerThreads);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to build async runtime: %s\n", e.what());
        return 1;
    }

    std::promise<StartupResult> done;
    auto outcome = done.get_future();
    // Keeps the workers' run() from returning while no task is ready.
    auto work = boost::asio::make_work_guard(*runtime);
    // An exception is turned into an error result, so the promise is set either way and the
    // waiting thread wakes.
    boost::asio::co_spawn(*runtime, std::move(program), [&done](std::exception_ptr error, StartupResult result) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                result = tl::unexpected(AppError::message(e.what()));
            } catch (...) {
                result = tl::unexpected(AppError::message("unknown failure"));
            }
        }
        done.set_value(std::move(result));
    });

    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkerThreads; ++i) workers.emplace_back([&runtime] { runtime->run(); });

    StartupResult result = outcome.get();
    if (!result && on_failure == OnFailure::exit_at_once) {
        print_failure(result.error());
        // Skips destructors and exit handlers, so the workers need not be joined.
        std::_Exit(1);
    }
    // Dropping the runtime stops every task that is still running at its next suspension point.
    work.reset();
    runtime->stop();
    // The workers use the runtime, so it is destroyed only after all of them have ended.
    for (auto& worker : workers) worker.join();
    runtime.reset();

    if (!result) {
        print_failure(result.error());
        return 1;
    }
    return 0;
}

}  // namespace quelm_controller::app
