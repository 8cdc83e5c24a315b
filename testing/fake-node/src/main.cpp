// quelm-fake-node: a scriptable node agent for black-box tests and benchmarks.
#include "quelm/testing/fake_node.hpp"
#include "quelm/testing/fake_node_control.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quelm_testing::fake_node;
    CLI::App app{"Scriptable node agent serving protocol.Compute on 127.0.0.1"};
    Options options;
    int control_port = 0;
    std::string cert, key, client_ca;
    long auto_complete_ms = -1;
    app.add_option("--port", options.port, "gRPC port (0: any free port)");
    app.add_option("--control-port", control_port, "HTTP/JSON control port (0: any free port)");
    app.add_option("--node-id", options.node_id, "node id reported in tasks and task events");
    app.add_option("--tls-cert", cert, "PEM server certificate (enables TLS)");
    app.add_option("--tls-key", key, "PEM private key of the server certificate")->needs("--tls-cert");
    app.add_option("--tls-client-ca", client_ca, "PEM CA that client certificates must be signed by")
        ->needs("--tls-cert");
    app.add_option("--auto-complete-ms", auto_complete_ms, "complete every operation after this many ms");
    CLI11_PARSE(app, argc, argv);

    if (!cert.empty()) {
        TlsOptions tls;
        if (!read_file(cert, tls.cert_pem) || !read_file(key, tls.key_pem) ||
            (!client_ca.empty() && !read_file(client_ca, tls.client_ca_pem))) {
            std::cerr << "quelm-fake-node: cannot read the TLS files\n";
            return 1;
        }
        options.tls = std::move(tls);
    }

    // Block the stop signals before any thread starts, then wait for one of them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto node = FakeNode::start(options);
    if (!node) {
        std::cerr << "quelm-fake-node: " << node.error() << "\n";
        return 1;
    }
    if (auto_complete_ms >= 0) (*node)->set_auto_complete(std::chrono::milliseconds(auto_complete_ms));
    auto control = ControlServer::start(**node, control_port);
    if (!control) {
        std::cerr << "quelm-fake-node: " << control.error() << "\n";
        return 1;
    }
    std::printf("grpc_port=%d control_port=%d\n", (*node)->port(), (*control)->port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    control->reset();
    (*node)->stop();
    return 0;
}
