// Runs the `quelm-fake-node` program for a black-box test and stops it again.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelm_testing::fake_node {

class Process {
public:
    // Starts the program with `args` (plus "--port 0 --control-port 0" unless given) and waits
    // until it has printed its ports. Throws std::runtime_error when it does not come up.
    explicit Process(std::vector<std::string> args = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int grpc_port() const { return grpc_port_; }
    int control_port() const { return control_port_; }
    // The VNC endpoint's port, when started with "--vnc-port".
    int vnc_port() const { return vnc_port_; }

private:
    void stop();
    pid_t pid_ = -1;
    int grpc_port_ = 0;
    int control_port_ = 0;
    int vnc_port_ = 0;
};

}  // namespace quelm_testing::fake_node
