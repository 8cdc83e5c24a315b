// The benchmarks' servers: one served on a listening descriptor by four threads until the
// process gets SIGTERM or SIGINT.
#pragma once

#include "quelm/server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <exception>
#include <thread>
#include <vector>

namespace quelm_bench {

// Returns once `server` has stopped and the threads have ended.
inline void serve_until_signal(boost::asio::io_context& io, quelm_server::Server& server, int fd) {
    namespace asio = boost::asio;
    asio::signal_set signals(io, SIGTERM, SIGINT);
    auto stop = [&signals]() -> asio::awaitable<void> { co_await signals.async_wait(asio::use_awaitable); };
    asio::co_spawn(
        io,
        [&server, fd, stop]() -> asio::awaitable<void> {
            auto shutdown = stop();
            co_await server.serve(quelm_server::ListenSocket{quelm_server::ListenSocket::Kind::Tcp, fd},
                                  std::move(shutdown));
        },
        [&io](std::exception_ptr) { io.stop(); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
}

}  // namespace quelm_bench
