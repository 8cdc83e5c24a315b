// The built controller as a client sees it: on TCP and on a Unix socket, over HTTP/1.1
// and HTTP/2, and its stop on SIGINT or SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "quelm/testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// quelm-controller running in the background with its output in files.
class Controller {
public:
    explicit Controller(std::vector<std::string> args) {
        const char* build = std::getenv("QUELM_BUILD_DIR");
        std::string program = (std::filesystem::path(build ? build : QUELM_BINARY_DIR) / "controller/quelm-controller").string();
        out_ = dir_ / "out.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::setenv("QUELM_LOG", "info", 1);
            std::vector<char*> argv{program.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~Controller() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
    }

    // Waits for a line of the log matching `pattern`; returns the first capture (or the match).
    std::string wait_for(const std::string& pattern, std::chrono::milliseconds limit = 20s) {
        std::regex re(pattern);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::smatch m;
            std::string text = log();
            if (std::regex_search(text, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
            std::this_thread::sleep_for(20ms);
        }
        return {};
    }
    std::string log() const { return read_file(out_); }
    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the exit; the wait status, or -1 on time-out.
    int wait_exit(std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                return st;
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    quelm_testing::TempDir dir_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

struct Reply {
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
    std::string version;
};

// One request with curl; `connect` is either {"http://127.0.0.1:PORT"} or a Unix socket path.
Reply fetch(const std::vector<std::string>& how, const std::string& base, const std::string& path,
            std::vector<std::string> extra = {}) {
    quelm_testing::TempDir tmp;
    std::vector<std::string> args = {"-s", "-S", "--max-time", "20", "-D", (tmp / "h").string(), "-o",
                                     (tmp / "b").string(), "-w", "%{http_code} %{http_version}"};
    args.insert(args.end(), how.begin(), how.end());
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(base + path);
    auto r = quelm_testing::run_program("/usr/bin/curl", args);
    Reply reply;
    std::istringstream w(r.out);
    w >> reply.status >> reply.version;
    reply.headers = read_file(tmp / "h");
    for (char& c : reply.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.body = read_file(tmp / "b");
    return reply;
}

void expect_served_routes(const std::vector<std::string>& how, const std::string& base, const std::string& version) {
    SCOPED_TRACE(version);
    Reply root = fetch(how, base, "/");
    Reply dashboard = fetch(how, base, "/dashboard");
    EXPECT_EQ(root.version, version);
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_THAT(root.headers, HasSubstr("content-type: text/html; charset=utf-8"));
    EXPECT_THAT(dashboard.headers, HasSubstr("content-type: text/html; charset=utf-8"));
    EXPECT_EQ(root.body, dashboard.body);
    EXPECT_THAT(root.body, HasSubstr("QUELM Management Dashboard"));
    EXPECT_THAT(root.headers, testing::Not(HasSubstr("x-request-id")));

    for (const char* missing : {"/nope", "/v1", "/v1/", "/v1/nothing-here"}) {
        SCOPED_TRACE(missing);
        Reply r = fetch(how, base, missing, {"-H", "x-auth-token: whatever"});
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_THAT(r.headers, testing::Not(HasSubstr("x-request-id")));
    }

    Reply doc = fetch(how, base, "/api-docs/openapi.json");
    EXPECT_EQ(doc.status, 200);
    EXPECT_THAT(doc.headers, HasSubstr("content-type: application/json"));
    auto json = nlohmann::json::parse(doc.body, nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    EXPECT_EQ(json["openapi"], "3.1.0");
    std::vector<std::string> tags;
    for (const auto& t : json["tags"]) tags.push_back(t["name"]);
    EXPECT_EQ(tags, (std::vector<std::string>{"nodes", "ves", "ve_templates", "ct_templates", "templates", "vns",
                                              "vn_templates", "tasks"}));

    Reply page = fetch(how, base, "/api-docs");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("swagger-ui-bundle.js"));
    EXPECT_EQ(fetch(how, base, "/api-docs/swagger-ui.css").status, 200);

    // Without identity-service settings every registered API operation is refused by the
    // role filter, without a request id.
    for (const auto& [p, item] : json["paths"].items()) {
        for (const auto& [method, op] : item.items()) {
            std::string concrete = std::regex_replace(p, std::regex("\\{[^}]+\\}"), "1");
            SCOPED_TRACE(method + " " + concrete);
            std::string upper = method;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            Reply r = fetch(how, base, concrete, {"-X", upper, "-H", "content-type: application/json", "--data-binary", "{}"});
            EXPECT_EQ(r.status, 401);
            EXPECT_EQ(r.body, "Missing or invalid authentication token");
            EXPECT_THAT(r.headers, HasSubstr("content-type: text/plain; charset=utf-8"));
            EXPECT_THAT(r.headers, testing::Not(HasSubstr("x-request-id")));
        }
    }
}

TEST(ControllerHttp, ServesOnTcpOverHttp1AndHttp2) {
    Controller c({"--tcp-address", "127.0.0.1", "--tcp-port", "0"});
    std::string port = c.wait_for("Management service listening on http://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(port.empty()) << c.log();
    ASSERT_NE(port, "0");
    std::string base = "http://127.0.0.1:" + port;
    ASSERT_NO_FATAL_FAILURE(expect_served_routes({"--http1.1"}, base, "1.1"));
    ASSERT_NO_FATAL_FAILURE(expect_served_routes({"--http2-prior-knowledge"}, base, "2"));
    c.signal(SIGINT);
    int st = c.wait_exit(10s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ControllerHttp, ServesOnUnixSocket) {
    quelm_testing::TempDir dir;
    std::string path = (dir / "quelm.sock").string();
    Controller c({"--unix-socket", path});
    ASSERT_FALSE(c.wait_for("Management service listening on Unix socket").empty()) << c.log();
    ASSERT_NO_FATAL_FAILURE(expect_served_routes({"--http1.1", "--unix-socket", path}, "http://localhost", "1.1"));
    ASSERT_NO_FATAL_FAILURE(expect_served_routes({"--http2-prior-knowledge", "--unix-socket", path}, "http://localhost", "2"));
    c.signal(SIGINT);
    int st = c.wait_exit(10s);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A request in progress while a stop signal arrives: a GET whose body goes up slowly (the
// server reads a body whole before its route's handler runs). It asks the server to confirm
// its head before the body goes, so that the test knows the request is under way: a connection
// with nothing of a request received would be closed by the stop. (A request its route's
// layers answer on the head, as a POST to this GET route would be, is never told to go on.)
class SlowUpload {
public:
    explicit SlowUpload(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval limit{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string head = "GET /api-docs/openapi.json HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\n"
                                 "content-length: " + std::to_string(kChunk * kChunks) + "\r\n\r\n";
        started_ = send_all(head) && status() == "100";
    }
    ~SlowUpload() {
        if (rest_.valid()) rest_.wait();
        ::close(fd_);
    }

    bool started() const { return started_; }

    // Sends the rest of the body over about three seconds; the upload's status, or "" when the
    // connection ended first.
    std::future<std::string>& finish() {
        rest_ = std::async(std::launch::async, [this] {
            for (int i = 0; i < kChunks; ++i) {
                if (!send_all(std::string(kChunk, 'x'))) return std::string();
                std::this_thread::sleep_for(100ms);
            }
            return status();
        });
        return rest_;
    }

private:
    static constexpr std::size_t kChunk = 20 * 1024;
    static constexpr int kChunks = 30;

    bool send_all(const std::string& data) const {
        for (std::size_t sent = 0; sent < data.size();) {
            auto n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The status of the next answer (100 Continue included), read up to the end of its
    // body-less head.
    std::string status() {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
        if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return {};
        return head.substr(9, 3);
    }

    int fd_;
    bool started_ = false;
    std::future<std::string> rest_;
};

std::string signal_name(int signal) { return signal == SIGINT ? "Sigint" : signal == SIGTERM ? "Sigterm" : "Other"; }

// SIGINT from a terminal and SIGTERM from a service manager stop the controller alike.
class GracefulStop : public testing::TestWithParam<int> {};

TEST_P(GracefulStop, LetsARunningRequestFinishAndEndsTheLongLivedTasks) {
    const int signal = GetParam();
    quelm_testing::TempDir config_dir;
    const auto config = (config_dir / "controller.toml").string();
    std::ofstream(config) << "[notification]\nhmac_key = \"k\"\nurl = \"http://127.0.0.1:9/hook\"\n"
                             "batch_size = 10\nperiod_millis = 60000\n";
    Controller c({"--config", config, "--tcp-address", "127.0.0.1", "--tcp-port", "0"});
    std::string port = c.wait_for("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(port.empty()) << c.log();
    SlowUpload upload(port);
    ASSERT_TRUE(upload.started()) << c.log();
    auto& answer = upload.finish();
    c.signal(signal);
    ASSERT_FALSE(c.wait_for("Shutdown signal received", 5s).empty()) << c.log();
    EXPECT_EQ(c.wait_exit(300ms), -1);  // still draining
    EXPECT_EQ(answer.get(), "200");  // the answer came, after the whole body
    int st = c.wait_exit(10s);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string log = c.log();
    auto received = log.find("INFO  quelm_controller: Shutdown signal received");
    auto stopped = log.find("INFO  quelm_controller: Management service stopped.");
    ASSERT_NE(received, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(received, stopped);
    EXPECT_THAT(log, HasSubstr("INFO  quelm_controller::app::notification: Notification service stopped"));
    EXPECT_THAT(log, HasSubstr("Delegated task checker shutting down"));
}

INSTANTIATE_TEST_SUITE_P(Signals, GracefulStop, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) { return signal_name(info.param); });

// A second stop signal of either kind, while the first one's stop waits for a request, ends
// the process at once by that signal.
class SecondStopSignal : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(SecondStopSignal, DuringTheStopEndsAtOnce) {
    const auto [first, second] = GetParam();
    Controller c({"--tcp-address", "127.0.0.1", "--tcp-port", "0"});
    std::string port = c.wait_for("listening on http://127\\.0\\.0\\.1:([0-9]+)");
    ASSERT_FALSE(port.empty()) << c.log();
    SlowUpload upload(port);
    ASSERT_TRUE(upload.started()) << c.log();
    auto& answer = upload.finish();
    c.signal(first);
    ASSERT_FALSE(c.wait_for("Shutdown signal received", 5s).empty()) << c.log();
    std::this_thread::sleep_for(100ms);
    c.signal(second);
    int st = c.wait_exit(2s);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), second);
    EXPECT_THAT(c.log(), testing::Not(HasSubstr("Management service stopped.")));
    EXPECT_EQ(answer.get(), "");  // cut off
}

INSTANTIATE_TEST_SUITE_P(Signals, SecondStopSignal,
                         testing::Values(std::pair{SIGINT, SIGINT}, std::pair{SIGTERM, SIGTERM},
                                         std::pair{SIGTERM, SIGINT}, std::pair{SIGINT, SIGTERM}),
                         [](const testing::TestParamInfo<std::pair<int, int>>& info) {
                             return signal_name(info.param.first) + "Then" + signal_name(info.param.second);
                         });

}  // namespace
