// The entry of both programs: a runtime with its worker threads, the program's start-up on
// it, and the exit status.
#pragma once

#include "app/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace quelm_controller::app {

using StartupResult = tl::expected<void, AppError>;

// What ends a program whose start-up failed.
enum class OnFailure {
    stop_runtime,  // every task still running stops, then the error is printed and 1 returned
    exit_at_once,  // the error is printed and the process ends with 1 while tasks still run
};

// Runs `program` on a runtime of 4 worker threads until it completes; an exception it throws
// counts as its failure. A failure prints "Error: " and its rendering on standard error and
// gives 1; a runtime that cannot be built prints "Failed to build async runtime: …" and gives 1.
int run_program(boost::asio::awaitable<StartupResult> program, OnFailure on_failure);

}  // namespace quelm_controller::app
