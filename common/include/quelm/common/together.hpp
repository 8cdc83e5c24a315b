#pragma once

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace quelm_common {

// Runs every awaitable at once on the caller's executor and resumes the caller once the last
// of them has ended, whichever thread that is on; the first exception one of them threw is
// then rethrown. (Asio's ranged parallel group is not used: it reads its list of operations
// after launching them, when the group may already have completed on another thread and the
// list gone with the awaiting frame.)
boost::asio::awaitable<void> run_together(std::vector<boost::asio::awaitable<void>> runs);

}  // namespace quelm_common
