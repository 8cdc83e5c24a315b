// The built quelm-vnc-proxy as a service manager starts it: its start-up lines, its listener
// choice and the ways its start-up fails.
#include <gtest/gtest.h>

#include <quelm/testing/support.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>

namespace quelm_vnc_proxy::test {
namespace {

using quelm_testing::Process;
using quelm_testing::RunOptions;

std::filesystem::path proxy() { return quelm_testing::built_program("controller/quelm-vnc-proxy"); }

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

quelm_testing::RunResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s", "-S", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code} %{content_type}"};
    all.insert(all.end(), args.begin(), args.end());
    return quelm_testing::run_program("/usr/bin/curl", all);
}

// The proxy serving on the free port that VNC_PROXY_PORT names (written after `sign`), or
// its last attempt. A chosen port can still be bound by another process before the proxy
// binds it, which ends the proxy: then it starts again on another port.
struct OnVariablesPort {
    std::unique_ptr<Process> process;
    int port = 0;
    bool serving = false;
};
OnVariablesPort start_on_variables_port(const std::string& sign = "") {
    OnVariablesPort started;
    for (int attempt = 0; attempt < 5 && !started.serving; ++attempt) {
        started.port = quelm_testing::free_port();
        RunOptions options;
        options.env = {{"QUELM_LOG", "info"}, {"VNC_PROXY_PORT", sign + std::to_string(started.port)}};
        started.process = std::make_unique<Process>(proxy(), std::vector<std::string>{}, options);
        if (!started.process->wait_for_out("Listening on 0.0.0.0:" + std::to_string(started.port))) break;
        const std::string page = "http://127.0.0.1:" + std::to_string(started.port) + "/vnc/";
        for (int i = 0; i < 200 && !started.serving; ++i) {
            started.serving = curl({page}).out.rfind("200", 0) == 0;
            if (!started.serving && started.process->wait_for_err("Error: ", 50)) break;
        }
    }
    return started;
}

TEST(ProxyProgram, FallsBackToTcpOnTheVariablesPort) {
    auto started = start_on_variables_port("+");
    ASSERT_TRUE(started.serving) << started.process->out() << started.process->err();
    const int port = started.port;
    Process& p = *started.process;
    const std::string& out = p.out();
    const auto starting = out.find("INFO  quelm_vnc_proxy: Starting QUELM VNC Proxy");
    const auto tls = out.find("INFO  quelm_vnc_proxy: Using default TLS configuration");
    const auto failed = out.find("ERROR quelm_vnc_proxy: Failed to create listener: Invalid file descriptor type: ");
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(tls, std::string::npos) << out;
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_LT(starting, tls);
    EXPECT_LT(tls, failed);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(curl({base + "/vnc_lite.html"}).out, "200 text/html");
    EXPECT_EQ(curl({base + "/vnc/app/ui.js"}).out, "200 text/javascript");
    EXPECT_EQ(curl({base + "/nothing"}).out, "404 ");
    EXPECT_EQ(curl({"-X", "DELETE", base + "/vnc_lite.html"}).out, "405 ");
    // Without identity-service settings no token is ever issued.
    EXPECT_EQ(curl({"-X", "POST", "-H", "x-auth-token: anything", base + "/v1/nodes/n/ves/v/vnc"}).out, "401 ");
}

TEST(ProxyProgram, ServesOnAnInheritedTcpOrUnixSocket) {
    quelm_testing::TempDir dir;
    for (bool unix_socket : {false, true}) {
        SCOPED_TRACE(unix_socket ? "unix" : "tcp");
        int fd;
        int port = 0;
        const std::string path = (dir / "proxy.sock").string();
        if (unix_socket) {
            fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            socklen_t len = sizeof addr;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
        ASSERT_EQ(::listen(fd, 16), 0);
        RunOptions options;
        options.env = {{"QUELM_LOG", "info"}, {"VNC_PROXY_PORT", "not read"}};
        options.stdin_fd = fd;
        Process p(proxy(), {}, options);
        ::close(fd);
        ASSERT_TRUE(p.wait_for_out("Using fd 0 socket")) << p.out() << p.err();
        EXPECT_NE(p.out().find(unix_socket ? "Creating Unix socket listener from fd 0" : "Creating TCP socket listener from fd 0"),
                  std::string::npos);
        EXPECT_EQ(p.out().find("Listening on"), std::string::npos);
        auto answer = unix_socket ? curl({"--unix-socket", path, "http://proxy/vnc/"})
                                  : curl({"http://127.0.0.1:" + std::to_string(port) + "/vnc/"});
        EXPECT_EQ(answer.out, "200 text/html");
    }
}

// The proxy has no graceful stop: its tokens live only in memory, and a termination signal
// ends it at once by the system's default.
TEST(ProxyProgram, TerminationSignalsEndItAtOnce) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        auto started = start_on_variables_port();
        ASSERT_TRUE(started.serving) << started.process->out() << started.process->err();
        Process& p = *started.process;
        p.send_signal(signal);
        const auto result = p.wait(5000);
        EXPECT_EQ(result.signal, signal) << result.out << result.err;
        EXPECT_EQ(result.exit_status, -1);
    }
}

TEST(ProxyProgram, StartUpFailuresEndWithTheErrorAndStatusOne) {
    quelm_testing::TempDir dir;
    write(dir / "bad.toml", "[database\nurl = 1\n");
    write(dir / "unreadable-ca.toml", "[tls]\nca_cert_path = \"" + (dir / "missing.pem").string() + "\"\n");
    write(dir / "key-only.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    write(dir / "no-cert.toml", "[tls]\nclient_cert_path = \"" + (dir / "key-only.pem").string() +
                                    "\"\nclient_key_path = \"" + (dir / "key-only.pem").string() + "\"\n");
    write(dir / "bad-notification.toml", "[notification]\nurl = 5\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string port;
        std::string err;  // standard error starts with it
        std::string log;  // a line the log holds
    };
    const Row rows[] = {
        {"malformed file", {"--config", (dir / "bad.toml").string()}, "0", "Error: ", "Starting QUELM VNC Proxy"},
        {"unused section malformed", {"--config", (dir / "bad-notification.toml").string()}, "0", "Error: ", ""},
        {"unreadable CA file", {"--config", (dir / "unreadable-ca.toml").string()}, "0", "Error: \"",
         "ERROR quelm_vnc_proxy: Failed to build TLS connector: No such file or directory"},
        {"certificate file without a certificate", {"--config", (dir / "no-cert.toml").string()}, "0",
         "Error: \"No certificates found in client certificate file\"",
         "ERROR quelm_vnc_proxy: Failed to build TLS connector: No certificates found in client certificate file"},
        {"port out of range", {}, "70000", "Error: ", "INFO  quelm_vnc_proxy: Listening on 0.0.0.0:70000"},
        {"negative port", {}, "-1", "Error: ", "INFO  quelm_vnc_proxy: Listening on 0.0.0.0:-1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RunOptions options;
        options.env = {{"QUELM_LOG", "info"}, {"VNC_PROXY_PORT", row.port}};
        options.timeout_ms = 20000;
        auto r = quelm_testing::run_program(proxy(), row.args, options);
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
        EXPECT_NE(r.out.find(row.log), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace quelm_vnc_proxy::test
