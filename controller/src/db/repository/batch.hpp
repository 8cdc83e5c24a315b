// Steps of database work applied in order on one connection, at the cost of one transaction.
//
// Each step is a small unit of work of its own (one reported item, one event) that may fail
// without the others. The steps run in one transaction while every statement succeeds. A
// statement that fails in it (on PostgreSQL it dooms the rest of the transaction), or a BEGIN or
// COMMIT that fails, rolls the transaction back, and the steps run again: those before the
// failing step once more in one transaction, the failing step on its own without one (each of
// its statements committed by itself, as it would run without a batch), those after it as a
// batch again. So every step ends as it would have ended alone, in the same order, and only what
// the run that stands reported reaches the outbox.
//
// A step may therefore run more than once; only its last run counts. A step reports through the
// outbox it is given and keeps any other result by its index, overwriting an earlier run's. A step
// learns how it runs: inside the batch's transaction it may write for several items in one
// statement; alone, it writes each item by itself, so that a failing item fails alone.
#pragma once

#include "db/pool.hpp"
#include "db/repository/outbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>

namespace quelm_controller::db::repository {

enum class Run { InBatch, Alone };
using Step = std::function<void(Connection&, Outbox&, std::size_t, Run)>;

// Runs step(connection, outbox, i, run) for i in [0, count), in order, as described above.
void apply_in_order(Connection& connection, Outbox& outbox, std::size_t count, const Step& step);

// Takes one pooled connection for all the steps (apply_in_order) and returns what they
// reported, for the caller to flush. When no connection can be had, the steps run all the same,
// each statement failing with the pool's error, so that each step reports its failure as it
// would alone.
boost::asio::awaitable<Outbox> apply_batch(const Database& db, std::size_t count, Step step);

}  // namespace quelm_controller::db::repository
