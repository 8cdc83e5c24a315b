// quelm-fake-node: a scriptable node agent for black-box tests and benchmarks.
#include "quelm/testing/fake_node.hpp"
#include "quelm/testing/fake_node_control.hpp"
#include "quelm/testing/fake_node_vnc.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

// Reads in binary mode so that the bytes stay as they are on disk. When the file cannot be opened,
// out is left untouched and the result is false; an empty file counts as read and gives an empty
// string.
bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The VNC endpoint's control routes, when there is one.
quelm_testing::fake_node::ExtraRoutes vnc_control_routes(quelm_testing::fake_node::VncServer* vnc) {
    using quelm_testing::fake_node::HttpReply;
    // The returned handler keeps the raw pointer, so the VNC server has to outlive the control
    // server that calls it; main resets them in that order.
    if (!vnc) return {};
    return [vnc](const std::string& method, std::string_view path, const std::string& body) -> std::optional<HttpReply> {
        if (method == "GET" && path == "/vnc/connections") return HttpReply{200, vnc->connections().dump()};
        if (method == "POST" && path == "/vnc/behaviours") {
            // An empty body is parsed as {}, since the parser throws on empty text. An error from
            // set_behaviour becomes a 400 reply with its message.
            auto set = vnc->set_behaviour(nlohmann::json::parse(body.empty() ? "{}" : body));
            if (!set) return HttpReply{400, nlohmann::json{{"error", set.error()}}.dump()};
            return HttpReply{200, "{}"};
        }
        return std::nullopt;
    };
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quelm_testing::fake_node;
    CLI::App app{"Scriptable node agent serving protocol.Compute on 127.0.0.1"};
    Options options;
    int control_port = 0;
    std::string cert, key, client_ca;
    // Negative means not asked for, because 0 is a usable delay; vnc_port below starts at -1 for
    // the same reason, 0 there being a request for any free port.
    long auto_complete_ms = -1;
    bool ve_state_reports = false;
    bool keep_records = false;
    int vnc_port = -1;
    bool one_port = false;
    app.add_option("--port", options.port, "gRPC port (0: any free port)");
    app.add_option("--control-port", control_port, "HTTP/JSON control port (0: any free port)");
    app.add_option("--node-id", options.node_id, "node id reported in tasks and task events");
    app.add_option("--tls-cert", cert, "PEM server certificate (enables TLS)");
    app.add_option("--tls-key", key, "PEM private key of the server certificate")->needs("--tls-cert");
    app.add_option("--tls-client-ca", client_ca, "PEM CA that client certificates must be signed by")
        ->needs("--tls-cert");
    auto* auto_complete_option = app.add_option("--auto-complete-ms", auto_complete_ms, "complete every operation after this many ms");
    auto* reports_option = app.add_flag("--report-ve-states", ve_state_reports,
                 "report the new run state (or the removal) of the VE of each completed operation")
        ->needs(auto_complete_option);
    app.add_flag("--keep-records", keep_records,
                 "keep the VEs and VNs of a pushed full state and of completed operations, report each change "
                 "and give every new subscriber the full state")
        ->needs(auto_complete_option)
        ->excludes(reports_option);
    auto* vnc_option = app.add_option("--vnc-port", vnc_port, "VNC WebSocket port (0: any free port; unset: none)");
    app.add_flag("--one-port", one_port,
                 "serve gRPC and the VNC WebSocket on the one --port, as a real agent does (plaintext only)")
        ->excludes(vnc_option)
        ->excludes("--tls-cert");
    CLI11_PARSE(app, argc, argv);

    // A certificate without a key ends here as well: key is then an empty path, which cannot be
    // opened. The client CA is read only when it was given.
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
    // New threads inherit this mask, so a stop signal stays pending until the sigwait below takes
    // it. Unblocked, it would end the process by default and skip the ordered shutdown.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    // With one port the VNC endpoint listens on it and hands the gRPC connections over to the
    // node's server, which listens on a free port of its own besides.
    HandOver grpc_connections;
    // With --port 7000, the VNC endpoint gets 7000 and the node gets 0, so the two do not compete
    // for one port.
    if (one_port) {
        vnc_port = options.port;
        options.port = 0;
    }
    auto node = FakeNode::start(options);
    if (!node) {
        std::cerr << "quelm-fake-node: " << node.error() << "\n";
        return 1;
    }
    if (auto_complete_ms >= 0) (*node)->set_auto_complete(std::chrono::milliseconds(auto_complete_ms));
    (*node)->set_ve_state_reports(ve_state_reports);
    (*node)->set_keeps_records(keep_records);
    if (one_port) grpc_connections = [node = node->get()](int fd) { node->serve_connection(fd); };
    std::unique_ptr<VncServer> vnc;
    if (vnc_port >= 0) {
        auto started = VncServer::start(vnc_port, options.tls, std::move(grpc_connections));
        if (!started) {
            std::cerr << "quelm-fake-node: " << started.error() << "\n";
            return 1;
        }
        vnc = std::move(*started);
        // A console of a kept VE shows the VE's name.
        if (keep_records) vnc->set_screen_names([node = node->get()](const std::string& id) { return node->ve_name(id); });
    }
    auto control = ControlServer::start(**node, control_port, vnc_control_routes(vnc.get()));
    if (!control) {
        std::cerr << "quelm-fake-node: " << control.error() << "\n";
        return 1;
    }
    // These are the ports in use, so a requested 0 shows up as a real number. With one port,
    // grpc_port and vnc_port are the same.
    if (vnc)
        std::printf("grpc_port=%d control_port=%d vnc_port=%d\n", one_port ? vnc->port() : (*node)->port(),
                    (*control)->port(), vnc->port());
    else
        std::printf("grpc_port=%d control_port=%d\n", (*node)->port(), (*control)->port());
    // Output to a pipe is buffered in full, so without the flush a waiting parent would not see
    // the line.
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop_signals, &signal);
    // The order matters: the control server works on the other two, and the VNC server's callbacks
    // hold the node, so each goes before what it uses.
    control->reset();
    vnc.reset();
    (*node)->stop();
    return 0;
}
