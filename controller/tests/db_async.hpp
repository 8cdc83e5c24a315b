// Runs a coroutine to completion on a private io_context, as the program's start-up does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace quelm_controller::db::test {

template <typename T>
T run_coroutine(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(work)); }, boost::asio::detached);
    io.run();
    return std::move(*out);
}

}  // namespace quelm_controller::db::test
