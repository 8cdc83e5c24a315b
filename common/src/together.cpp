/*
 * Runs several coroutines at once on the caller's executor, resumes the caller when the last has
 * finished, then rethrows the first stored failure.
 */
#include "quelm/common/together.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

namespace quelm_common {

boost::asio::awaitable<void> run_together(std::vector<boost::asio::awaitable<void>> runs) {
    // Without runs no completion would ever signal the channel, so the wait below would not end.
    if (runs.empty()) co_return;
    using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Shared with every completion, so the last one can signal the end and the state outlives
    // whichever of them runs after the caller has gone on.
    struct Shared {
        // Room for one message lets the last completion signal before the caller has started to
        // wait; with no buffer that try_send would fail and the signal be lost.
        Shared(const boost::asio::any_io_executor& executor, std::size_t count) : done(executor, 1), left(count) {}
        Done done;
        std::atomic<std::size_t> left;
        std::mutex mutex;
        std::exception_ptr failure;
    };
    const auto executor = co_await boost::asio::this_coro::executor;
    auto shared = std::make_shared<Shared>(executor, runs.size());
    for (auto& run : runs) {
        boost::asio::co_spawn(executor, std::move(run), [shared](std::exception_ptr failure) {
            if (failure) {
                std::lock_guard lock(shared->mutex);
                // The first failure wins; the other runs still go on to their end.
                if (!shared->failure) shared->failure = failure;
            }
            // The count drops after the failure is stored, so the caller, woken at zero, sees it.
            if (--shared->left == 0) shared->done.try_send(boost::system::error_code{});
        });
    }
    boost::system::error_code ec;
    co_await shared->done.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    std::exception_ptr failure;
    {
        std::lock_guard lock(shared->mutex);
        failure = shared->failure;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quelm_common
