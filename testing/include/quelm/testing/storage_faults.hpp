// Fault injection for durable-task storages in tests: per operation, fail the next N calls
// (or every call) permanently or transiently, carry calls out but answer them with a transient
// failure, hold calls until released, and count them. MemoryStorage of the engine's
// tests is built on it, and FaultyStorage puts it in front of any other storage (the
// controller's database storage, for one).
#pragma once

#include <durable_tasks/storage.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quelm_testing {

enum class StorageOp {
    get_task,
    complete_task,
    get_step_result,
    set_step_result,
    get_delegated_task,
    get_delegated_task_by_step,
    create_delegated_task,
    complete_delegated_task,
};

class StorageFaults {
public:
    // The next `times` calls of `op` fail with `message` (-1: every call).
    void fail(StorageOp op, std::string message, int times = 1) {
        std::lock_guard lock(mutex_);
        faults_[op] = Fault{std::move(message), times, false};
    }
    // The same, with failures marked transient (worth trying again).
    void fail_transiently(StorageOp op, std::string message, int times = 1) {
        std::lock_guard lock(mutex_);
        faults_[op] = Fault{std::move(message), times, true};
    }
    // The next `times` calls of `op` are carried out, then answered with the transient failure
    // `message`: a connection lost while the commit went through. Storages apply it to their
    // writes of steps and sub-tasks.
    void lose_answer(StorageOp op, std::string message, int times = 1) {
        std::lock_guard lock(mutex_);
        lost_answers_[op] = Fault{std::move(message), times, true};
    }
    // The next `times` calls of `op` wait until release(op).
    void hold(StorageOp op, int times = 1) {
        std::lock_guard lock(mutex_);
        holds_[op] += times;
    }
    void release(StorageOp op) {
        std::lock_guard lock(mutex_);
        released_[op] = true;
    }
    int calls(StorageOp op) {
        std::lock_guard lock(mutex_);
        return calls_[op];
    }
    // Calls of `op` waiting in a hold now.
    int held(StorageOp op) {
        std::lock_guard lock(mutex_);
        return waiting_[op];
    }

protected:
    // Counts the call, waits out a hold, and gives the injected failure if any.
    boost::asio::awaitable<std::optional<durable_tasks::Error>> enter(StorageOp op) {
        bool holding = false;
        {
            std::lock_guard lock(mutex_);
            ++calls_[op];
            if (holds_[op] > 0) {
                --holds_[op];
                ++waiting_[op];
                holding = true;
            }
        }
        if (holding) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (released_[op]) {
                        --waiting_[op];
                        if (waiting_[op] == 0) released_[op] = false;
                        break;
                    }
                }
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        }
        co_return take(faults_, op);
    }

    // After a call was carried out: the failure that replaces its answer, if any.
    std::optional<durable_tasks::Error> leave(StorageOp op) { return take(lost_answers_, op); }

private:
    struct Fault {
        std::string message;
        int times = 0;
        bool transient = false;
    };

    std::optional<durable_tasks::Error> take(std::map<StorageOp, Fault>& faults, StorageOp op) {
        std::lock_guard lock(mutex_);
        auto it = faults.find(op);
        if (it == faults.end() || it->second.times == 0) return std::nullopt;
        if (it->second.times > 0) --it->second.times;
        const Fault& fault = it->second;
        return fault.transient ? durable_tasks::Error::transient_failure(fault.message) : durable_tasks::Error(fault.message);
    }

    std::mutex mutex_;
    std::map<StorageOp, Fault> faults_;
    std::map<StorageOp, Fault> lost_answers_;
    std::map<StorageOp, int> holds_;
    std::map<StorageOp, bool> released_;
    std::map<StorageOp, int> calls_;
    std::map<StorageOp, int> waiting_;
};

// Another storage behind the fault injection: a call that is let through goes on to it.
class FaultyStorage final : public durable_tasks::storage::PersistentStorage, public StorageFaults {
public:
    using Uuid = quelm_common::uuid::Uuid;
    template <class T>
    using Result = durable_tasks::storage::Result<T>;

    explicit FaultyStorage(std::shared_ptr<durable_tasks::storage::PersistentStorage> inner) : inner_(std::move(inner)) {}

    Result<std::optional<durable_tasks::storage::TaskInfo>> get_task(Uuid id) override {
        if (auto e = co_await enter(StorageOp::get_task)) co_return tl::unexpected(*e);
        auto call = inner_->get_task(id);
        co_return co_await std::move(call);
    }
    Result<void> complete_task(Uuid id, durable_tasks::task::TaskOutcome outcome) override {
        if (auto e = co_await enter(StorageOp::complete_task)) co_return tl::unexpected(*e);
        auto call = inner_->complete_task(id, std::move(outcome));
        co_return co_await std::move(call);
    }
    Result<std::optional<nlohmann::json>> get_step_result(Uuid id, std::uint64_t index) override {
        if (auto e = co_await enter(StorageOp::get_step_result)) co_return tl::unexpected(*e);
        auto call = inner_->get_step_result(id, index);
        co_return co_await std::move(call);
    }
    Result<void> set_step_result(Uuid id, std::uint64_t index, nlohmann::json result,
                                 std::optional<Uuid> delegated_id) override {
        if (auto e = co_await enter(StorageOp::set_step_result)) co_return tl::unexpected(*e);
        auto call = inner_->set_step_result(id, index, std::move(result), delegated_id);
        auto done = co_await std::move(call);
        if (auto e = leave(StorageOp::set_step_result); e && done) co_return tl::unexpected(*e);
        co_return done;
    }
    Result<std::optional<durable_tasks::storage::DelegatedTaskInfo>> get_delegated_task(Uuid id) override {
        if (auto e = co_await enter(StorageOp::get_delegated_task)) co_return tl::unexpected(*e);
        auto call = inner_->get_delegated_task(id);
        co_return co_await std::move(call);
    }
    Result<std::optional<durable_tasks::storage::DelegatedTaskInfo>> get_delegated_task_by_step(
        Uuid id, std::uint64_t index) override {
        if (auto e = co_await enter(StorageOp::get_delegated_task_by_step)) co_return tl::unexpected(*e);
        auto call = inner_->get_delegated_task_by_step(id, index);
        co_return co_await std::move(call);
    }
    Result<void> create_delegated_task(Uuid id, std::uint64_t index, Uuid delegated_id, nlohmann::json data) override {
        if (auto e = co_await enter(StorageOp::create_delegated_task)) co_return tl::unexpected(*e);
        auto call = inner_->create_delegated_task(id, index, delegated_id, std::move(data));
        auto done = co_await std::move(call);
        if (auto e = leave(StorageOp::create_delegated_task); e && done) co_return tl::unexpected(*e);
        co_return done;
    }
    Result<durable_tasks::storage::DelegatedCompletion> complete_delegated_task(
        Uuid id, const durable_tasks::delegated_task::DelegatedTaskOutcome& outcome) override {
        if (auto e = co_await enter(StorageOp::complete_delegated_task)) co_return tl::unexpected(*e);
        auto call = inner_->complete_delegated_task(id, outcome);
        co_return co_await std::move(call);
    }

private:
    std::shared_ptr<durable_tasks::storage::PersistentStorage> inner_;
};

}  // namespace quelm_testing
