// Runs one coroutine to completion on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quelm_server::testing {

template <typename T>
T run_sync(boost::asio::awaitable<T> op) {
    boost::asio::io_context ioc;
    auto f = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
    ioc.run();
    return f.get();
}

}  // namespace quelm_server::testing
