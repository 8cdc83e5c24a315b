// The Unix listener applies its mode without leaving the process's file-creation mask changed.
#include "app/listener.hpp"

#include <quelm/testing/support.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

using quelm_controller::app::ListenerResult;

// `config` is taken by value, so the coroutine frame owns a copy once the caller's temporary is
// gone; `out` must stay valid until the coroutine ends.
boost::asio::awaitable<void> create_into(quelm_controller::config::UnixListener config, std::optional<ListenerResult>* out) {
    out->emplace(co_await quelm_controller::app::create_config_based_listener(config));
}

TEST(UnixListenerMode, ModeIsExactAndTheFileCreationMaskIsRestored) {
    quelm_testing::TempDir dir;
    // Under mask 022 a file created with 0666 comes out as 0644, which is how the mode check can
    // tell.
    const mode_t before = ::umask(022);
    boost::asio::io_context io;
    auto create = [&](std::string path, std::optional<std::uint32_t> mode) {
        std::optional<ListenerResult> result;
        boost::asio::co_spawn(io, create_into({path, mode}, &result), boost::asio::detached);
        // A finished run() leaves the context stopped; without restart() a further call would
        // return before its coroutine ran.
        io.restart();
        io.run();
        return std::move(*result);
    };

    auto made = create((dir / "a.sock").string(), 0666);
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    struct stat info {};
    ASSERT_EQ(::stat((dir / "a.sock").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666u);  // not reduced by the mask
    // umask() returns the mask it replaces, so this checks 022 and puts the caller's mask back.
    EXPECT_EQ(::umask(before), 022u);
}

}  // namespace
