// The VEs and VNs a fake node keeps: seeded from a full state, changed by the operations the
// node completes, and reported as a node reports them.
#pragma once

#include <compute.pb.h>

#include <string>
#include <vector>

namespace quelm_testing::fake_node {

// A random version-4 UUID.
std::string random_uuid();

class Records {
public:
    // Replaces every record with those of `state`.
    void seed(const protocol::State& state);

    // What the node holds, as a full state.
    const protocol::State& state() const { return state_; }

    // What an operation did: the events that report it (the new or changed VE or VN, a VE's
    // new run state, or a removal), or, for an operation on a VE or VN the node does not
    // hold, the failure text of its task and no event.
    struct Outcome {
        std::vector<protocol::StateEvent> reports;
        std::string failure;
    };

    // Applies a completed operation (`method`, its request).
    Outcome apply(const std::string& method, const google::protobuf::Message& request);

private:
    protocol::Ve* find_ve(const std::string& uuid);
    protocol::StateEvent ve_event(const protocol::Ve& ve) const;

    protocol::State state_;
};

}  // namespace quelm_testing::fake_node
