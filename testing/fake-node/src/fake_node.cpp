/*
 * Runs a gRPC server that plays a node agent with scripted behaviour. Operation calls and GetTask
 * arrive as raw bytes at a generic service, whose reactor decodes, records and answers them; event
 * subscriptions go to the typed service and become long-lived stream reactors. Both work on one
 * shared state behind a single mutex, which is released before events are pushed to streams,
 * because gRPC callbacks may take it again. Delayed answers and task completions run on a separate
 * timer thread. Stopping ends the streams, brings pending timers forward, and only then waits for
 * the server and the thread.
 */
#include "quelm/testing/fake_node.hpp"

#include "records.hpp"

#include "quelm/common/proto/compute.hpp"
#include "quelm/common/proto/grpc_codec.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <compute.grpc.pb.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace quelm_testing::fake_node {
namespace {

namespace asio = boost::asio;
namespace proto = quelm_common::proto;

// Keeps the field names of the .proto file instead of lowerCamelCase. A message that cannot be
// printed becomes "{}", so that callers who parse the result still get valid JSON.
std::string to_json(const google::protobuf::Message& message) {
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string out;
    if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) out = "{}";
    return out;
}

}  // namespace

// One open StateEvents stream. Writes go out one at a time from a queue; the gRPC calls are
// made outside the lock because gRPC may run reactions on the calling thread.
class Subscriber final : public grpc::ServerWriteReactor<protocol::StateEvent> {
public:
    // Sends the initial metadata at once, so that the client sees the stream open before there is
    // any event to write.
    Subscriber(FakeNode::Impl& node, std::string id, std::uint64_t serial, std::size_t max_queued)
        : node_(node), id_(std::move(id)), serial_(serial), max_queued_(max_queued) {
        StartSendInitialMetadata();
    }

    const std::string& id() const { return id_; }

    // Returns whether the event was accepted, not whether it reached the client. The event being
    // written does not count towards the limit: with max_queued 2 and a client that reads nothing,
    // the first push goes to current_, two more wait in the queue and the fourth returns false.
    bool push(const protocol::StateEvent& event) {
        bool more;
        {
            std::lock_guard lock(mutex_);
            if (end_requested_ || finished_ || queue_.size() >= max_queued_) return false;
            queue_.push_back(event);
            if (writing_) return true;
            // Claims the writer's role under the lock; a push from another thread now only queues
            // its event, so two writes never overlap.
            writing_ = true;
            current_ = std::move(queue_.front());
            queue_.pop_front();
            more = !queue_.empty();
        }
        write(more);
        return true;
    }

    // Lets events accepted earlier go out first: with a write in progress it only notes the
    // status, and OnWriteDone finishes after the last queued event. Later pushes are turned away,
    // and a second end() keeps the first status.
    void end(grpc::Status status) {
        {
            std::lock_guard lock(mutex_);
            if (end_requested_ || finished_) return;
            end_requested_ = true;
            end_status_ = std::move(status);
            if (writing_) return;  // OnWriteDone finishes once the queue is empty
            finished_ = true;
        }
        Finish(end_status_);
    }

    // Drives the queue: each finished write starts the next one, and the last either frees the
    // writer's role or carries out a waiting end(). The decision is made under the lock and acted
    // on after it.
    void OnWriteDone(bool ok) override {
        bool next = false, finish = false, more = false;
        {
            std::lock_guard lock(mutex_);
            if (!ok) {
                // After a failed write no later one can succeed, so the queued events are dropped
                // and the stream is finished.
                queue_.clear();
                writing_ = false;
                if (!finished_) {
                    finished_ = true;
                    finish = true;
                    end_status_ = grpc::Status(grpc::StatusCode::CANCELLED, "stream broken");
                }
            } else if (!queue_.empty()) {
                current_ = std::move(queue_.front());
                queue_.pop_front();
                more = !queue_.empty();
                next = true;
            } else {
                writing_ = false;
                if (end_requested_ && !finished_) finish = finished_ = true;
            }
        }
        if (next) write(more);
        if (finish) Finish(end_status_);
    }

    // A cancelled stream still needs its Finish before gRPC calls OnDone. With a write in progress
    // that is left to OnWriteDone, so that Finish is called once.
    void OnCancel() override {
        {
            std::lock_guard lock(mutex_);
            end_requested_ = true;
            if (writing_ || finished_) return;
            finished_ = true;
            end_status_ = grpc::Status::CANCELLED;
        }
        Finish(end_status_);
    }

    void OnDone() override;

    std::shared_ptr<Subscriber> self;  // released when gRPC is done with the stream

private:
    // Called without the lock, by whoever set writing_. The buffer hint lets gRPC hold the bytes
    // back a little when another event follows directly.
    void write(bool more) {
        grpc::WriteOptions options;
        if (more) options.set_buffer_hint();
        StartWrite(&current_, options);
    }

    FakeNode::Impl& node_;
    std::string id_;
    // The key in the node's subscriber map. The id cannot serve as key, since two streams may
    // subscribe under the same one.
    std::uint64_t serial_;
    std::size_t max_queued_;
    std::mutex mutex_;
    std::deque<protocol::StateEvent> queue_;
    // The event being written. gRPC reads it until OnWriteDone, so it is replaced only when no
    // write is under way.
    protocol::StateEvent current_;
    // True from the moment an event is taken into current_ until OnWriteDone finds nothing more to
    // send. While it is false, the queue is empty.
    bool writing_ = false;
    bool end_requested_ = false;
    // Set under the lock by whoever is going to call Finish, which gRPC allows once per stream.
    bool finished_ = false;
    grpc::Status end_status_;
};

// A StateEvents call answered with its status alone.
class RefusedStream final : public grpc::ServerWriteReactor<protocol::StateEvent> {
public:
    // Finishing in the constructor works because gRPC holds a reactor's operations back until the
    // method has returned it.
    explicit RefusedStream(grpc::Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
};

class GenericService;

// The node's whole state, and at the same time the typed gRPC service. `options` and `port` are
// settled before calls are served and are read without the lock afterwards.
struct FakeNode::Impl final : protocol::Compute::CallbackService {
    Options options;
    int port = 0;

    asio::io_context io;
    // Keeps run() from returning while no timer is pending; shutdown() resets it to let the thread
    // end.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread io_thread;
    // Declared before `server`, and so destroyed after it, because the server keeps a plain
    // pointer to it.
    std::unique_ptr<GenericService> generic;
    std::unique_ptr<grpc::Server> server;

    mutable std::mutex mutex;  // guards everything below
    // Notified when a call is logged and when the set of subscribers changes; the two wait
    // functions sleep on it.
    mutable std::condition_variable changed;
    std::vector<Call> calls;
    std::map<std::string, Answer> answers;
    std::map<std::string, TaskAnswer> tasks;
    std::optional<std::chrono::milliseconds> auto_complete;
    std::string auto_complete_message;
    bool ve_state_reports = false;
    bool keeps_records = false;
    bool has_records = false;  // seeded or changed since records were kept
    Records records;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers;
    // Only ever counts up, so the map's order is the order in which streams were opened.
    std::uint64_t next_serial = 0;
    // Timers that have not fired yet, kept so that shutdown() can cancel them.
    std::set<std::shared_ptr<asio::steady_timer>> timers;
    std::optional<Refusal> refuse_subscriptions;
    bool stopped = false;

    void record(std::string method, grpc::CallbackServerContext* context, const google::protobuf::Message& request) {
        record(std::move(method), context, to_json(request));
    }
    // Copies the metadata by length, as gRPC's string references carry no terminating zero and end
    // with the call. The entry is built before the lock is taken, to keep the locked part short.
    void record(std::string method, grpc::CallbackServerContext* context, std::string request_json) {
        Call call{std::move(method), {}, std::move(request_json)};
        for (const auto& [key, value] : context->client_metadata())
            call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }

    static std::string task_id_of(const grpc::CallbackServerContext* context) {
        auto it = context->client_metadata().find("x-task-id");
        // An empty result means the caller named no task; the operation then makes up an id for
        // its answer.
        if (it == context->client_metadata().end()) return {};
        return std::string(it->second.data(), it->second.size());
    }

    // Runs `fn` on the I/O thread after `delay`; on shutdown it runs at once.
    void after(std::chrono::milliseconds delay, std::function<void()> fn) {
        auto timer = std::make_shared<asio::steady_timer>(io, delay);
        bool now;
        {
            // The check and the insert share one lock, so a timer is either in the set that
            // shutdown() walks or is never started.
            std::lock_guard lock(mutex);
            now = stopped;
            if (!now) timers.insert(timer);
        }
        if (now) {
            fn();
            return;
        }
        // The error code is ignored on purpose: a cancelled timer must run `fn` too, or its call
        // would never be answered. The handler holds the timer itself, which keeps it alive until
        // then.
        timer->async_wait([this, timer, fn = std::move(fn)](const boost::system::error_code&) {
            {
                std::lock_guard lock(mutex);
                timers.erase(timer);
            }
            // Called after the lock is released, since `fn` may lock the same mutex.
            fn();
        });
    }

    // Returns shared pointers, so that callers can push or end without the node's mutex while a
    // stream closes at the same time. An empty id selects every subscriber.
    std::vector<std::shared_ptr<Subscriber>> receivers(std::string_view id) const {
        std::vector<std::shared_ptr<Subscriber>> out;
        std::lock_guard lock(mutex);
        for (const auto& [serial, sub] : subscribers)
            if (id.empty() || sub->id() == id) out.push_back(sub);
        return out;
    }

    // Counts the streams that took the event. With two subscribers, one of them with a full queue,
    // the result is 1.
    std::size_t push(const protocol::StateEvent& event, std::string_view id) {
        std::size_t delivered = 0;
        for (const auto& sub : receivers(id)) delivered += sub->push(event) ? 1 : 0;
        return delivered;
    }

    // What a completed operation did to its VE, as the node reports it: the VE's new run
    // state or its removal; nothing for an operation that leaves the run state as it was.
    std::optional<protocol::StateEvent> ve_outcome(const std::string& method, const google::protobuf::Message& request) const {
        static const std::map<std::string, protocol::VeState, std::less<>> kStateAfter = {
            {"StartVe", protocol::RUNNING},  {"StopVe", protocol::STOPPED},   {"RestartVe", protocol::RUNNING},
            {"RebootVe", protocol::RUNNING}, {"ResetVe", protocol::RUNNING},  {"ResumeVe", protocol::RUNNING},
            {"PauseVe", protocol::PAUSED},   {"SuspendVe", protocol::SUSPENDED}};
        const auto* field = request.GetDescriptor()->FindFieldByName("ve");
        // The type check is what makes the cast below valid; a request without a "ve" field of
        // type VeRef has no outcome to report.
        if (!field || field->message_type() != protocol::VeRef::descriptor()) return std::nullopt;
        const auto& ve = static_cast<const protocol::VeRef&>(request.GetReflection()->GetMessage(request, field));
        protocol::StateEvent event;
        event.set_event_id(random_uuid());
        if (method == "DeleteVe") {
            event.set_event_type("ve_deleted");
            event.mutable_ve_delete()->set_uuid(ve.uuid());
            return event;
        }
        auto state = kStateAfter.find(method);
        if (state == kStateAfter.end()) return std::nullopt;
        event.set_event_type("ve_state_updated");
        event.mutable_ve_state_update()->set_uuid(ve.uuid());
        event.mutable_ve_state_update()->set_state(state->second);
        return event;
    }

    // Schedules the completion of a task by the settings in force now; switching auto-completion
    // off later does not recall it. Without a task id from the caller nothing is scheduled, and
    // the task stays as the operation stored it.
    void complete_later(const std::string& task_id, const std::string& method, const google::protobuf::Message& request) {
        std::chrono::milliseconds delay;
        std::string message;
        bool report = false;
        {
            std::lock_guard lock(mutex);
            if (!auto_complete || task_id.empty()) return;
            delay = *auto_complete;
            message = auto_complete_message;
            report = ve_state_reports;
        }
        std::optional<protocol::StateEvent> outcome;
        if (report) outcome = ve_outcome(method, request);
        // Kept records change when the operation completes.
        std::shared_ptr<google::protobuf::Message> asked(request.New());
        // The caller's request is gone by the time the timer fires, so the handler gets a copy. It
        // is a shared pointer because std::function needs a copyable lambda.
        asked->CopyFrom(request);
        after(delay, [this, task_id, message, method, asked, outcome = std::move(outcome)] {
            Records::Outcome applied;
            // A node that keeps records fails an operation on a VE or VN it does not hold.
            TaskAnswer answer{proto::TASK_STATE_COMPLETED, proto::TASK_RESULT_SUCCESS, message};
            {
                std::lock_guard lock(mutex);
                // Read at completion time, unlike the other settings. While records are kept, the
                // reports come from applying the request to them, and the outcome worked out in
                // advance is not used.
                if (keeps_records) {
                    applied = records.apply(method, *asked);
                    has_records = true;
                    if (!applied.failure.empty())
                        answer = TaskAnswer{proto::TASK_STATE_FAILED, proto::TASK_RESULT_ERROR, applied.failure};
                } else if (outcome) {
                    applied.reports.push_back(*outcome);
                }
                // Stored before the events go out, so that a client which asks GetTask on
                // receiving one already finds the final state.
                tasks[task_id] = answer;
            }
            // What happened to the VE or VN is reported before the task's own completion.
            for (const auto& report : applied.reports) push(report, {});
            protocol::StateEvent event;
            event.set_event_id(random_uuid());
            event.set_event_type("task_state_updated");
            auto* update = event.mutable_task_state_update();
            update->set_uuid(task_id);
            update->set_node_id(options.node_id);
            update->set_state(static_cast<protocol::TaskState>(answer.state));
            update->set_result(static_cast<protocol::TaskResult>(answer.result));
            update->set_message(answer.message);
            push(event, {});
        });
    }

    // The operation calls and GetTask are served by the generic handler below (so that an answer
    // can be any bytes, or none); StateEvents stays with the typed service.
    Impl() {
        // Indexes are the positions of the rpcs in the service definition, counted from 0, so 0 to
        // 18 are 19 methods. An rpc added before GetTask means raising kGetTaskIndex.
        for (int index = 0; index <= kGetTaskIndex; ++index) MarkMethodGeneric(index);
    }

    static constexpr int kGetTaskIndex = 18;  // the 19th rpc of the service

    // An answer for the method itself wins over "*". GetTask ignores "*": with only "*" set to
    // fail, StartVe fails while GetTask still reports the stored tasks. A default Answer means the
    // normal behaviour.
    Answer answer_for(const std::string& method) const {
        std::lock_guard lock(mutex);
        auto it = answers.find(method);
        if (it == answers.end() && method != "GetTask") it = answers.find("*");
        return it == answers.end() ? Answer{} : it->second;
    }

    // The status and answer message of an operation call.
    grpc::Status operation(const std::string& method, const google::protobuf::Message& request, const std::string& task_id,
                           const Answer& answer, protocol::TaskResponse& response) {
        grpc::Status status;
        // An error code comes first, then a scripted response, then the default: a running task
        // under the caller's id.
        if (answer.code != 0) {
            status = grpc::Status(static_cast<grpc::StatusCode>(answer.code), answer.message);
        } else if (!answer.response_json.empty()) {
            if (!google::protobuf::util::JsonStringToMessage(answer.response_json, &response).ok())
                status = grpc::Status(grpc::StatusCode::INTERNAL, "fake node: scripted response is not a TaskResponse");
        } else {
            auto* task = response.mutable_task();
            task->set_uuid(task_id.empty() ? random_uuid() : task_id);
            proto::TaskOperation op = proto::TASK_OPERATION_UNSPECIFIED;
            // "StartVe" is looked up as "TASK_OPERATION_START_VE"; `op` starts as UNSPECIFIED for
            // names the enum lacks.
            proto::TaskOperation_Parse("TASK_OPERATION_" + operation_enum_name(method), &op);
            task->set_operation(op);
            task->set_state(proto::TASK_STATE_RUNNING);
            task->set_node_id(options.node_id);
        }
        if (status.ok() && response.has_task() && !response.task().uuid().empty()) {
            std::lock_guard lock(mutex);
            const auto& task = response.task();
            // try_emplace leaves a task alone that is already known, so a state set beforehand
            // survives a call with the same id.
            tasks.try_emplace(task.uuid(), TaskAnswer{task.state(), task.result(), task.message()});
        }
        // Runs for scripted responses too, under the id from the call's metadata rather than the
        // one in the response. Its delay starts here, not when the answer is sent: with completion
        // after 50 ms and an answer delayed by 200 ms, the events come before the answer.
        if (status.ok() && !answer.no_message && !answer.raw_response) complete_later(task_id, method, request);
        return status;
    }

    // "AddVeDisk" -> "ADD_VE_DISK".
    static std::string operation_enum_name(const std::string& method) {
        std::string out;
        for (std::size_t i = 0; i < method.size(); ++i) {
            char c = method[i];
            // Each capital after the first character gets its own underscore, so "GetVE" would
            // give "GET_V_E". The casts are needed because these functions are undefined for
            // negative char values.
            if (i > 0 && std::isupper(static_cast<unsigned char>(c))) out += '_';
            out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return out;
    }

    // The status and answer message of a GetTask call.
    grpc::Status get_task(const std::string& uuid, const Answer& answer, protocol::GetTaskResponse& response) {
        // A scripted error or response is given whatever the uuid, and leaves the stored tasks
        // untouched; only without one are they consulted.
        if (answer.code != 0) return grpc::Status(static_cast<grpc::StatusCode>(answer.code), answer.message);
        if (!answer.response_json.empty()) {
            if (!google::protobuf::util::JsonStringToMessage(answer.response_json, &response).ok())
                return grpc::Status(grpc::StatusCode::INTERNAL, "fake node: scripted response is not a GetTaskResponse");
            return grpc::Status::OK;
        }
        std::lock_guard lock(mutex);
        auto it = tasks.find(uuid);
        if (it == tasks.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "task not found");
        auto* task = response.mutable_task();
        task->set_uuid(uuid);
        task->set_state(static_cast<protocol::TaskState>(it->second.state));
        task->set_result(static_cast<protocol::TaskResult>(it->second.result));
        task->set_message(it->second.message);
        task->set_node_id(options.node_id);
        return grpc::Status::OK;
    }

    // A node that keeps records reports them in full to every new subscriber first.
    grpc::ServerWriteReactor<protocol::StateEvent>* StateEvents(
        grpc::CallbackServerContext* context, const protocol::StateEventSubscription* request) override {
        // Recorded before the refusal is checked, so refused subscriptions show up in the call log
        // as well.
        record("StateEvents", context, *request);
        if (auto refused = refusal()) return new RefusedStream(std::move(*refused));
        std::shared_ptr<Subscriber> sub;
        std::optional<protocol::StateEvent> snapshot;
        {
            // Registration and snapshot share one lock: a change to the records is either in the
            // snapshot or made when this stream is already registered for its report.
            std::lock_guard lock(mutex);
            std::uint64_t serial = next_serial++;
            sub = std::make_shared<Subscriber>(*this, request->subscriber_id(), serial, options.max_queued_events);
            // The stream owns itself until OnDone, as gRPC gets only the plain pointer returned
            // below.
            sub->self = sub;
            if (stopped) {
                // gRPC holds this Finish back until the reactor has been returned, so OnDone
                // cannot come in while the mutex is held.
                sub->end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake node stopping"));
            } else {
                subscribers.emplace(serial, sub);
                if (keeps_records && has_records) snapshot = state_event();
            }
            changed.notify_all();
        }
        if (snapshot) sub->push(*snapshot);
        return sub.get();
    }

    // The kept records as a full-state event; called with `mutex` held.
    protocol::StateEvent state_event() const {
        protocol::StateEvent event;
        event.set_event_id(random_uuid());
        event.set_event_type("state");
        *event.mutable_state() = records.state();
        return event;
    }

    // Events pushed from outside: a full state seeds the kept records.
    std::size_t push_from_outside(const protocol::StateEvent& event, std::string_view id) {
        // The records are seeded even when `id` limits the receivers or matches none, so a result
        // of 0 does not mean that nothing changed. With record keeping off the state is only
        // passed on.
        if (event.has_state()) {
            std::lock_guard lock(mutex);
            if (keeps_records) {
                records.seed(event.state());
                has_records = true;
            }
        }
        return push(event, id);
    }

    void remove_subscriber(std::uint64_t serial) {
        std::lock_guard lock(mutex);
        // The stream's own pointer still holds the object, so it is not destroyed under the lock.
        // An unknown serial, as from a stream opened while stopping, is ignored.
        subscribers.erase(serial);
        changed.notify_all();
    }

    std::optional<grpc::Status> refusal() const {
        std::lock_guard lock(mutex);
        if (!refuse_subscriptions) return std::nullopt;
        return grpc::Status(static_cast<grpc::StatusCode>(refuse_subscriptions->code), refuse_subscriptions->message);
    }

    void end_all(const grpc::Status& status, std::string_view id = {}) {
        for (const auto& sub : receivers(id)) sub->end(status);
    }

    // The order matters: new work is turned away first, then streams end and delayed answers are
    // released, since the server's Shutdown waits for open calls. The I/O thread is joined after
    // that, because it gives those answers. A repeated call does nothing.
    void shutdown() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
        }
        end_all(grpc::Status(grpc::StatusCode::UNAVAILABLE, "fake node stopping"));
        // Pending delayed answers are given at once.
        asio::post(io, [this] {
            std::lock_guard lock(mutex);
            // Cancelling only queues the handlers on this same thread, so they start after the
            // lock taken here is released; each of them locks the mutex itself.
            for (const auto& timer : timers) timer->cancel();
        });
        // Calls still open after two seconds are cancelled.
        if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
        // Without this the join below would never return, as run() would go on waiting for work.
        work.reset();
        if (io_thread.joinable()) io_thread.join();
        if (server) server->Wait();
    }
};

// One operation or GetTask call through the generic service: read the request, decide the
// answer, then (after the scripted delay) send the answer message, if any, and the status.
class UnaryCall final : public grpc::ServerGenericBidiReactor {
public:
    // Asks for the single request message; everything else follows from OnReadDone. The object
    // frees itself in OnDone.
    UnaryCall(FakeNode::Impl& node, grpc::GenericCallbackServerContext* context) : node_(node), context_(context) {
        StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
        if (!ok) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "fake node: no request"));
            return;
        }
        const std::string& path = context_->method();
        // Takes the part after the last slash: "/protocol.Compute/StartVe" gives "StartVe".
        const std::string method = path.substr(path.rfind('/') + 1);
        const auto* descriptor =
            google::protobuf::DescriptorPool::generated_pool()->FindMethodByName("protocol.Compute." + method);
        if (!descriptor) {
            Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
            return;
        }
        // Creates an empty message of the method's own input type, so one code path can decode the
        // request of each operation.
        std::unique_ptr<google::protobuf::Message> request(
            google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor->input_type())->New());
        if (!request->ParseFromString(proto::flatten(request_))) {
            Finish(grpc::Status(grpc::StatusCode::INTERNAL, "fake node: undecodable request"));
            return;
        }
        // Undecodable requests and unknown methods have returned by now and do not appear in the
        // call log.
        node_.record(method, context_, *request);
        const Answer answer = node_.answer_for(method);
        grpc::Status status;
        std::unique_ptr<google::protobuf::Message> response;
        if (method == "GetTask") {
            auto get = std::make_unique<protocol::GetTaskResponse>();
            status = node_.get_task(static_cast<const protocol::GetTaskRequest&>(*request).uuid(), answer, *get);
            response = std::move(get);
        } else {
            auto task = std::make_unique<protocol::TaskResponse>();
            status = node_.operation(method, *request, FakeNode::Impl::task_id_of(context_), answer, *task);
            response = std::move(task);
        }
        // Metadata has to be added before the answer starts, and it is sent with errors as well.
        for (const auto& [key, value] : answer.initial_metadata) context_->AddInitialMetadata(key, value);
        for (const auto& [key, value] : answer.trailing_metadata) context_->AddTrailingMetadata(key, value);
        status_ = std::move(status);
        // With no_message an OK status goes out alone, a case that the typed service could not
        // produce.
        if (status_.ok() && !answer.no_message) {
            send_ = true;
            // Raw bytes take the place of the encoded message and need not decode as one. The
            // status has been decided by the usual path all the same.
            if (answer.raw_response) {
                grpc::Slice slice(*answer.raw_response);
                response_ = grpc::ByteBuffer(&slice, 1);
            } else {
                response_ = proto::to_byte_buffer(*response);
            }
        }
        if (answer.delay.count() > 0)
            node_.after(answer.delay, [this] { answer_now(); });
        else
            answer_now();
    }

    void OnDone() override { delete this; }

private:
    // Message and status are members because gRPC may still read them after this returns.
    void answer_now() {
        if (send_)
            StartWriteAndFinish(&response_, grpc::WriteOptions(), status_);
        else
            Finish(status_);
    }

    FakeNode::Impl& node_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
    grpc::Status status_;
    bool send_ = false;
};

// Makes one self-deleting reactor for each call that the typed service does not take.
class GenericService final : public grpc::CallbackGenericService {
public:
    explicit GenericService(FakeNode::Impl& node) : node_(node) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
        return new UnaryCall(node_, context);
    }

private:
    FakeNode::Impl& node_;
};

// Leaves the map first, then gives up the stream's own reference. Another thread may still hold a
// copy from receivers(), in which case the object lives until that is dropped.
void Subscriber::OnDone() {
    node_.remove_subscriber(serial_);
    auto keep = std::move(self);  // may destroy this object on return
}

FakeNode::FakeNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A node that was stopped already is not stopped again, as shutdown() returns early.
FakeNode::~FakeNode() { stop(); }

// Sets up credentials and both services, then starts listening. The I/O thread starts last, so
// that the failure return leaves no running thread behind.
tl::expected<std::unique_ptr<FakeNode>, std::string> FakeNode::start(const Options& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    std::shared_ptr<grpc::ServerCredentials> credentials;
    if (options.tls) {
        // With a client CA, a client must present a certificate that verifies against it; an empty
        // one means that none is asked for.
        grpc::SslServerCredentialsOptions ssl(options.tls->client_ca_pem.empty()
                                                  ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                                  : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
        ssl.pem_root_certs = options.tls->client_ca_pem;
        ssl.pem_key_cert_pairs.push_back({options.tls->key_pem, options.tls->cert_pem});
        credentials = grpc::SslServerCredentials(ssl);
    } else {
        credentials = grpc::InsecureServerCredentials();
    }
    grpc::ServerBuilder builder;
    // The port in use is written to impl->port by BuildAndStart; it differs from the one asked for
    // when that is 0.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), credentials, &impl->port);
    builder.RegisterService(impl.get());
    impl->generic = std::make_unique<GenericService>(*impl);
    builder.RegisterCallbackGenericService(impl->generic.get());
    impl->server = builder.BuildAndStart();
    // A port that could not be bound leaves impl->port at 0.
    if (!impl->server || impl->port == 0)
        return tl::unexpected("fake node: cannot listen on 127.0.0.1:" + std::to_string(options.port));
    impl->io_thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<FakeNode>(new FakeNode(std::move(impl)));
}

int FakeNode::port() const { return impl_->port; }
const std::string& FakeNode::node_id() const { return impl_->options.node_id; }

std::vector<Call> FakeNode::calls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->calls;
}

void FakeNode::clear_calls() {
    std::lock_guard lock(impl_->mutex);
    impl_->calls.clear();
}

// Waits until the log holds `count` calls in all, counting those logged before the wait; after
// clear_calls() the count starts from zero. Returns false on timeout.
bool FakeNode::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->calls.size() >= count; });
}

// Replaces any earlier answer for the method and applies to each later call until it is replaced
// or reset.
void FakeNode::set_answer(const std::string& method, Answer answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[method] = std::move(answer);
}

void FakeNode::reset_answers() {
    std::lock_guard lock(impl_->mutex);
    impl_->answers.clear();
}

// With no answer the task is forgotten, and GetTask reports NOT_FOUND for it.
void FakeNode::set_task(const std::string& uuid, std::optional<TaskAnswer> answer) {
    std::lock_guard lock(impl_->mutex);
    if (answer)
        impl_->tasks[uuid] = std::move(*answer);
    else
        impl_->tasks.erase(uuid);
}

// Affects operations that arrive from now on; completions already scheduled keep their delay and
// message.
void FakeNode::set_auto_complete(std::optional<std::chrono::milliseconds> delay, std::string message) {
    std::lock_guard lock(impl_->mutex);
    impl_->auto_complete = delay;
    impl_->auto_complete_message = std::move(message);
}

void FakeNode::set_ve_state_reports(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->ve_state_reports = on;
}

// Switching this off leaves the records as they are; they merely stop changing.
void FakeNode::set_keeps_records(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->keeps_records = on;
}

std::string FakeNode::records_json() const {
    std::lock_guard lock(impl_->mutex);
    return to_json(impl_->records.state());
}

std::optional<std::string> FakeNode::ve_name(const std::string& uuid) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& ve : impl_->records.state().ves())
        if (ve.uuid() == uuid) return ve.name();
    return std::nullopt;
}

// Takes over the descriptor: it is closed here once the node has stopped, and otherwise handed to
// the gRPC server as a plaintext connection.
void FakeNode::serve_connection(int fd) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) {
            ::close(fd);
            return;
        }
    }
    grpc::AddInsecureChannelFromFd(impl_->server.get(), fd);
}

std::size_t FakeNode::push_event(const protocol::StateEvent& event, std::string_view subscriber) {
    return impl_->push_from_outside(event, subscriber);
}

// Text that is not a valid StateEvent returns an error before any record or stream is touched.
tl::expected<std::size_t, std::string> FakeNode::push_event_json(std::string_view json, std::string_view subscriber) {
    protocol::StateEvent event;
    auto status = google::protobuf::util::JsonStringToMessage(std::string(json), &event);
    if (!status.ok()) return tl::unexpected("not a StateEvent: " + std::string(status.message()));
    return impl_->push_from_outside(event, subscriber);
}

// Code 0 ends the streams with OK. Events already queued are still written first.
void FakeNode::end_streams(int code, const std::string& message, std::string_view subscriber) {
    impl_->end_all(grpc::Status(static_cast<grpc::StatusCode>(code), message), subscriber);
}

void FakeNode::set_subscription_refusal(std::optional<Refusal> refusal) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuse_subscriptions = std::move(refusal);
}

// Lists ids in the order of subscription; an id with two open streams appears twice.
std::vector<std::string> FakeNode::subscribers() const {
    std::vector<std::string> out;
    for (const auto& sub : impl_->receivers({})) out.push_back(sub->id());
    return out;
}

// Counts the streams open at the same time, not all that ever subscribed, and returns false on
// timeout.
bool FakeNode::wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->subscribers.size() >= count; });
}

void FakeNode::stop() {
    if (impl_) impl_->shutdown();
}

}  // namespace quelm_testing::fake_node
