// The context a task's body runs its steps through.
//
// Every call of run, start_delegated and create_delegated takes the next step index (0, 1,
// 2, ... in call order, on every run of the task). A step whose outcome is stored returns it
// without running its action; otherwise the action runs and its outcome is stored before the
// step returns. Replay is correct only when the body makes the same calls in the same order
// on every run.
//
// An action is a callable returning boost::asio::awaitable<tl::expected<T, task::TaskError>>.
// T is written with nlohmann::json's to_json and read back with its serde reader; `Unit`
// stands for an empty success ({"Ok": null}).
#pragma once

#include "durable_tasks/delegated_task.hpp"
#include "durable_tasks/engine.hpp"
#include "durable_tasks/error.hpp"
#include "durable_tasks/oneshot.hpp"
#include "durable_tasks/task.hpp"

#include <quelm/common/serde/record.hpp>
#include <quelm/common/uuid.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

namespace durable_tasks::context {

using Uuid = quelm_common::uuid::Uuid;

// The success value of a step that yields nothing; stored as null.
struct Unit {
    friend bool operator==(Unit, Unit) { return true; }
};
inline void to_json(nlohmann::json& j, const Unit&) { j = nullptr; }

}  // namespace durable_tasks::context

template <>
struct quelm_common::serde::ValueReader<durable_tasks::context::Unit> {
    static bool read(Source& src, durable_tasks::context::Unit&) { return src.read_unit(msg::unit); }
};

namespace durable_tasks::context {

template <class T>
using StepResult = tl::expected<T, task::PersistentTaskError>;

// What a step waits on for one sub-task's outcome.
class DelegatedTaskFuture {
public:
    // `registered`: the receiver came from the waiter registry (not a ready channel).
    DelegatedTaskFuture(engine::DurableExecutionEngine engine, Uuid id, oneshot::Receiver receiver, bool registered);
    DelegatedTaskFuture(DelegatedTaskFuture&&) noexcept = default;
    DelegatedTaskFuture& operator=(DelegatedTaskFuture&&) noexcept = default;
    DelegatedTaskFuture(const DelegatedTaskFuture&) = delete;
    DelegatedTaskFuture& operator=(const DelegatedTaskFuture&) = delete;
    // A future dropped before its outcome arrived removes its own waiter entry.
    ~DelegatedTaskFuture();

    const Uuid& id() const { return id_; }

    // The sub-task's outcome; InternalError "delegated task channel closed" when the sending
    // end went away. No time limit.
    boost::asio::awaitable<delegated_task::DelegatedTaskOutcome> wait();

private:
    std::optional<engine::DurableExecutionEngine> engine_;
    Uuid id_;
    oneshot::Receiver receiver_;
    bool registered_ = false;
};

template <class D>
struct Delegated {
    D task;
    DelegatedTaskFuture future;
};

class TaskContext {
public:
    // `just_stored`: the first run of a task that its caller has just stored, so that storage
    // holds no step and no sub-task of it but those this run writes. Such a run does not look
    // for a step or sub-task before its first try to write it (a try after a refusal still
    // looks, as the refused write may have been stored).
    TaskContext(std::string task_name, Uuid task_id, engine::DurableExecutionEngine engine,
                std::optional<engine::RestartMark> restart_mark = std::nullopt, bool just_stored = false)
        : task_name_(std::move(task_name)), task_id_(task_id), engine_(std::move(engine)),
          restart_mark_(restart_mark), just_stored_(just_stored) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    const std::string& task_name() const { return task_name_; }
    const Uuid& task_id() const { return task_id_; }
    const engine::DurableExecutionEngine& engine() const { return engine_; }
    // Set when this run resumes a task after a restart of the service.
    const std::optional<engine::RestartMark>& restart_mark() const { return restart_mark_; }
    // The index the next call takes.
    std::uint64_t step_counter() const { return step_counter_; }
    // Set once a storage call or a step of this run was given up because the engine stopped
    // (it failed with "Task engine stopped"): the run is to end without writing anything
    // more, and its task stays as storage holds it for the next start.
    bool abandoned() const { return abandoned_; }

    // A shared value of the engine, or null.
    template <class T>
    const T* extension() const {
        return engine_.extensions().template get<T>();
    }

    // One replayable step.
    template <class T, class Action>
    boost::asio::awaitable<StepResult<T>> run(Action action) {
        std::optional<Uuid> none;
        co_return co_await run_impl<T>(std::move(action), none);
    }

    // The step that sends a sub-task's request; its outcome is stored with the sub-task id,
    // which marks a Pending sub-task Running.
    template <class T, class Action>
    boost::asio::awaitable<StepResult<T>> start_delegated(Uuid delegated_id, Action action) {
        std::optional<Uuid> id = delegated_id;
        co_return co_await run_impl<T>(std::move(action), id);
    }

    // Records a sub-task (or finds the one recorded at this index on an earlier run, which
    // replaces `task`) and registers the wait for it.
    template <class D>
    boost::asio::awaitable<tl::expected<Delegated<D>, durable_tasks::Error>> create_delegated(D task) {
        std::unique_ptr<delegated_task::DelegatedTask> boxed = std::make_unique<D>(std::move(task));
        const std::type_info& wanted = typeid(D);
        auto made = co_await create_delegated_erased(std::move(boxed), wanted);
        if (!made) co_return tl::unexpected(std::move(made.error()));
        D& concrete = static_cast<D&>(*made->task);
        co_return Delegated<D>{std::move(concrete), std::move(made->future)};
    }

    // The step runner behind run and start_delegated.
    template <class T, class Action>
    boost::asio::awaitable<StepResult<T>> run_impl(Action action, std::optional<Uuid> delegated_id) {
        const std::uint64_t index = step_counter_++;
        auto stored = co_await load_step(index);
        if (!stored) co_return tl::unexpected(std::move(stored.error()));
        if (*stored) co_return decode_step<T>(**stored);

        // Once the engine stops, no action begins, and a failed one is not stored: the failure
        // may be the stop's own doing (a connection closing), and the next start runs the
        // step again. The step counts as under way until its outcome is stored.
        if (!engine_.enter_action()) co_return stopped<T>();
        const Acting acting(engine_);
        auto computed = co_await action();
        if (!computed && engine_.is_stopped()) co_return stopped<T>();
        StepResult<T> outcome = computed ? StepResult<T>(std::move(*computed))
                                         : StepResult<T>(tl::unexpected(task::PersistentTaskError::from(computed.error())));
        auto written = encode_step(outcome);
        if (!written) co_return tl::unexpected(std::move(written.error()));
        auto saved = co_await save_step(index, std::move(*written), delegated_id);
        if (!saved) co_return tl::unexpected(std::move(saved.error()));
        co_return outcome;
    }

private:
    // A step under way, from the start of its action to the end of its write.
    struct Acting {
        explicit Acting(const engine::DurableExecutionEngine& e) : engine(e) {}
        Acting(const Acting&) = delete;
        Acting& operator=(const Acting&) = delete;
        ~Acting() { engine.leave_action(); }
        const engine::DurableExecutionEngine& engine;
    };

    // The end of a step given up because the engine stops.
    template <class T>
    StepResult<T> stopped() {
        abandoned_ = true;
        return tl::unexpected(task::PersistentTaskError::internal_error(std::string(engine::kEngineStopped)));
    }

    struct Created {
        std::unique_ptr<delegated_task::DelegatedTask> task;
        DelegatedTaskFuture future;
    };

    // The storage calls of a run: one refused for a transient reason is tried again after the
    // engine's back-off until it is done, refused for good, or the engine stops.
    //
    // The stored outcome at `index`, or none; a storage failure as InternalError.
    boost::asio::awaitable<tl::expected<std::optional<nlohmann::json>, task::PersistentTaskError>> load_step(
        std::uint64_t index);
    boost::asio::awaitable<tl::expected<void, task::PersistentTaskError>> save_step(
        std::uint64_t index, nlohmann::json outcome, std::optional<Uuid> delegated_id);
    boost::asio::awaitable<tl::expected<Created, durable_tasks::Error>> create_delegated_erased(
        std::unique_ptr<delegated_task::DelegatedTask> task, const std::type_info& wanted);
    // Runs `call` (giving an awaitable of tl::expected<T, Error>) until one of those ends;
    // `action` names what it does to step `index` in the log ("store", "Stored").
    struct Action {
        std::string_view failed;
        std::string_view done;
    };
    template <class T, class Call>
    boost::asio::awaitable<tl::expected<T, durable_tasks::Error>> retried(Action action, std::uint64_t index, Call call);

    // A stored outcome read as T or the stored failure; a misfit is an InternalError with the
    // reader's text.
    template <class T>
    static StepResult<T> decode_step(const nlohmann::json& stored) {
        auto outcome = task::read_outcome(stored);
        if (!outcome) return tl::unexpected(task::PersistentTaskError::internal_error(std::move(outcome.error())));
        if (!*outcome) return tl::unexpected(std::move(outcome->error()));
        auto value = quelm_common::serde::from_json_value<T>(**outcome);
        if (!value) return tl::unexpected(task::PersistentTaskError::internal_error(std::move(value.error().message)));
        return std::move(*value);
    }

    template <class T>
    static tl::expected<nlohmann::json, task::PersistentTaskError> encode_step(const StepResult<T>& outcome) {
        try {
            if (!outcome) return task::write_outcome(tl::unexpected(outcome.error()));
            nlohmann::json value = *outcome;
            return task::write_outcome(task::TaskOutcome(std::move(value)));
        } catch (const std::exception& e) {
            return tl::unexpected(task::PersistentTaskError::internal_error(e.what()));
        }
    }

    std::string task_name_;
    Uuid task_id_;
    engine::DurableExecutionEngine engine_;
    std::optional<engine::RestartMark> restart_mark_;
    std::uint64_t step_counter_ = 0;
    bool just_stored_ = false;
    bool abandoned_ = false;
};

}  // namespace durable_tasks::context
