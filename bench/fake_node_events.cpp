// Events per second that the fake node agent pushes on one StateEvents stream, against a
// plain synchronous gRPC server writing the same events on one stream as fast as it can.
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELM_BENCH=ON
//   cmake --build build/bench --target bench_fake_node_events && build/bench/bench/bench_fake_node_events
#include "quelm/common/proto/compute.hpp"
#include "quelm/testing/fake_node.hpp"

#include <compute.grpc.pb.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr int kEvents = 200000;

protocol::StateEvent sample_event(int i) {
    protocol::StateEvent event;
    event.set_event_id("event-" + std::to_string(i));
    event.set_event_type("ve_state_updated");
    event.set_timestamp(1700000000000 + i);
    auto* update = event.mutable_ve_state_update();
    update->set_uuid("3f2c1a9e-8b7d-4c6e-9a1b-2d3e4f5a6b7c");
    update->set_state(protocol::RUNNING);
    return event;
}

// Reads `count` events from one subscription and returns the seconds it took from the first.
double receive(int port, int count, const std::function<void()>& start_pushing) {
    auto stub = protocol::Compute::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    protocol::StateEventSubscription request;
    request.set_subscriber_id("bench");
    auto reader = stub->StateEvents(&context, request);
    std::thread pusher(start_pushing);
    protocol::StateEvent event;
    auto begin = std::chrono::steady_clock::now();
    int received = 0;
    while (received < count && reader->Read(&event)) ++received;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    pusher.join();
    context.TryCancel();
    if (received != count) std::fprintf(stderr, "only %d of %d events arrived\n", received, count);
    return seconds;
}

class Reference final : public protocol::Compute::Service {
    grpc::Status StateEvents(grpc::ServerContext*, const protocol::StateEventSubscription*,
                             grpc::ServerWriter<protocol::StateEvent>* writer) override {
        for (int i = 0; i < kEvents; ++i)
            if (!writer->Write(sample_event(i))) break;
        return grpc::Status::OK;
    }
};

}  // namespace

int main() {
    Reference reference;
    grpc::ServerBuilder builder;
    int reference_port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &reference_port);
    builder.RegisterService(&reference);
    auto server = builder.BuildAndStart();
    double reference_seconds = receive(reference_port, kEvents, [] {});
    server->Shutdown();

    quelm_testing::fake_node::Options options;
    options.max_queued_events = kEvents;
    auto node = quelm_testing::fake_node::FakeNode::start(options);
    if (!node) {
        std::fprintf(stderr, "%s\n", node.error().c_str());
        return 1;
    }
    auto& fake = **node;
    double fake_seconds = receive(fake.port(), kEvents, [&] {
        fake.wait_for_subscribers(1, std::chrono::seconds(10));
        for (int i = 0; i < kEvents; ++i) fake.push_event(sample_event(i));
    });

    std::printf("events on one stream: %d\n", kEvents);
    std::printf("reference (sync gRPC writer): %.0f events/s\n", kEvents / reference_seconds);
    std::printf("fake node push_event:         %.0f events/s (%.2f of the reference)\n", kEvents / fake_seconds,
                reference_seconds / fake_seconds);
    return 0;
}
