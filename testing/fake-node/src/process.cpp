/*
 * Runs the fake node as a child process for as long as a Process object lives. The constructor
 * forks and executes the program with its stdout on a pipe, then reads the ports from the first
 * line it prints. stop, also called by the destructor and on a failed start, ends and reaps the
 * child.
 */
#include "quelm/testing/fake_node_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quelm_testing::fake_node {

Process::Process(std::vector<std::string> args) {
    auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    // Port 0 lets the system pick, so nodes can run side by side.
    if (!has("--port")) args.insert(args.end(), {"--port", "0"});
    if (!has("--control-port")) args.insert(args.end(), {"--control-port", "0"});
    const char* build_dir = std::getenv("QUELM_BUILD_DIR");
    std::string program = std::string(build_dir ? build_dir : QUELM_BINARY_DIR) + "/testing/fake-node/quelm-fake-node";
    // Built before the fork because allocating in the child is not async-signal-safe.
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls here. The program ends with the test that started it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program);
    }

    // The program prints "grpc_port=N control_port=M" once both ports listen.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        // End of file here means the child is gone before printing a whole line, so there is no
        // need to wait out the deadline.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Two matches are enough, as vnc_port is printed only with a VNC endpoint. The destructor does
    // not run when a constructor throws, hence the stop.
    if (std::sscanf(line.c_str(), "grpc_port=%d control_port=%d vnc_port=%d", &grpc_port_, &control_port_, &vnc_port_) < 2) {
        stop();
        throw std::runtime_error("quelm-fake-node did not start: " + line);
    }
}

Process::~Process() { stop(); }

void Process::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call, such as the destructor's, do nothing.
    pid_ = -1;
}

}  // namespace quelm_testing::fake_node
