// A scriptable node agent for tests and benchmarks: a real gRPC server of `protocol.Compute`
// on 127.0.0.1 (plaintext or TLS) that records every call, answers operations and task
// queries as told, and pushes state events to its subscribers.
//
// Tests in C++ drive it through this class; black-box tests drive the `quelm-fake-node`
// program over its HTTP/JSON control port (see control_server.hpp).
#pragma once

#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {
class StateEvent;
}  // namespace protocol

namespace quelm_testing::fake_node {

struct TlsOptions {
    std::string cert_pem;       // server certificate chain
    std::string key_pem;        // its private key
    std::string client_ca_pem;  // when set, clients must present a certificate signed by it
};

struct Options {
    int port = 0;  // 0: any free port
    std::string node_id = "fake-node";
    std::optional<TlsOptions> tls;
    std::size_t max_queued_events = 200000;  // per subscriber; further pushes are dropped
};

// One received call.
struct Call {
    std::string method;                          // "StartVe", "GetTask", "StateEvents", ...
    std::map<std::string, std::string> metadata;  // client metadata ("x-task-id", ...)
    std::string request_json;                    // the request as protobuf JSON
};

// How an operation RPC (or GetTask) is answered.
struct Answer {
    int code = 0;               // gRPC status code; 0 answers with `response_json`
    std::string message;        // status message for a non-zero code
    std::string response_json;  // a TaskResponse (GetTaskResponse) as protobuf JSON; empty: a running
                                // task named after the call's "x-task-id" (GetTask: the scripted task)
    std::chrono::milliseconds delay{0};
    bool no_message = false;                   // status OK without any answer message
    std::optional<std::string> raw_response;   // these bytes as the answer message
    std::map<std::string, std::string> initial_metadata;   // sent with the response headers
    std::map<std::string, std::string> trailing_metadata;  // sent with the status

    static Answer failing(int code, std::string message) {
        Answer answer;
        answer.code = code;
        answer.message = std::move(message);
        return answer;
    }
    static Answer with_response(std::string json, std::chrono::milliseconds delay = {}) {
        Answer answer;
        answer.response_json = std::move(json);
        answer.delay = delay;
        return answer;
    }
};

// A refused subscription: the status comes as the only response (trailers only).
struct Refusal {
    int code = 14;
    std::string message;
};

// What GetTask reports for one task uuid.
struct TaskAnswer {
    int state = 2;
    int result = 0;
    std::string message;
};

class FakeNode {
public:
    static tl::expected<std::unique_ptr<FakeNode>, std::string> start(const Options& options);
    ~FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    int port() const;
    const std::string& node_id() const;

    std::vector<Call> calls() const;
    void clear_calls();
    // Waits until at least `count` calls were recorded.
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const;

    // Sets the answer of one operation RPC by name, or of every one without its own with "*".
    void set_answer(const std::string& method, Answer answer);
    void reset_answers();

    // Scripts GetTask for `uuid`; none answers NOT_FOUND. Every operation call with an
    // "x-task-id" also enters its task here.
    void set_task(const std::string& uuid, std::optional<TaskAnswer> answer);

    // With a delay, every successful operation call with an "x-task-id" is completed by the
    // node itself: after the delay it pushes a TaskStateUpdate (state 3, result 1, `message`).
    void set_auto_complete(std::optional<std::chrono::milliseconds> delay, std::string message = "done");

    // When set, an auto-completed operation on a VE also reports, just before its task, what
    // a real node would: the VE's new run state after a start, stop, restart, reboot, reset,
    // resume, pause or suspend, and the VE's removal after a delete.
    void set_ve_state_reports(bool on);

    // When set, the node keeps VEs and VNs as a node holds them: a full state pushed to it
    // (push_event) replaces them, and each auto-completed operation changes them (creates,
    // changes, deletes a VE or VN, a VE's run state, disks and interfaces) and is reported,
    // just before its task, by the new or changed record, the new run state or the removal.
    // Every new subscriber first receives them as a full state, once there are any. This
    // takes the place of the VE state reports.
    void set_keeps_records(bool on);
    // The kept records, as a protocol.State in protobuf JSON.
    std::string records_json() const;
    // The name of the kept VE `uuid`, or nothing.
    std::optional<std::string> ve_name(const std::string& uuid) const;

    // Serves gRPC on an accepted plaintext connection, for a port that the node shares with
    // other protocols; the node owns `fd` from then on.
    void serve_connection(int fd);

    // Pushes an event to every subscriber, or to those with the given subscriber id. Returns
    // how many subscribers took it.
    std::size_t push_event(const protocol::StateEvent& event, std::string_view subscriber = {});
    tl::expected<std::size_t, std::string> push_event_json(std::string_view json, std::string_view subscriber = {});

    // Ends every event stream, or those of the given subscriber id, with the given status
    // (after the queued events).
    void end_streams(int code = 0, const std::string& message = {}, std::string_view subscriber = {});

    // With a refusal, every new StateEvents call is answered with that status alone.
    void set_subscription_refusal(std::optional<Refusal> refusal);

    std::vector<std::string> subscribers() const;
    bool wait_for_subscribers(std::size_t count, std::chrono::milliseconds timeout) const;

    void stop();

    struct Impl;

private:
    explicit FakeNode(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelm_testing::fake_node
