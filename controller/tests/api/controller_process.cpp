/*
 * Runs the built controller as a child process and talks to it over loopback HTTP. Starting writes
 * a configuration file, waits for the listening line and takes the port from it; a background
 * thread then keeps reading the output. That thread and the log readers share the process under
 * one mutex, so both ways of ending a run join the thread before they lock. The output of an ended
 * run is kept, so the log covers all runs of the fixture.
 */
#include "controller_process.hpp"

#include <quelm/server/message.hpp>
#include <quelm/testing/http_send.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <regex>

namespace quelm_controller::test {

using namespace std::chrono_literals;

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

// Parsing runs without exceptions, so a bad body is reported with its text and the test goes on
// with null.
nlohmann::json HttpReply::json() const {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << body;
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

namespace {

// Makes a TOML basic string by escaping quotes and backslashes: a"b becomes "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string identity_toml(const std::string& auth_url) {
    return "[auth.keystone]\nauth_url = " + quoted(auth_url) +
           "\n[auth.keystone.auth.password]\nname = \"quelm\"\npassword = \"service-password\"\n"
           "[auth.keystone.auth.password.domain]\nname = \"Default\"\n"
           "[auth.keystone.scope.project]\nname = \"admin\"\n[auth.keystone.scope.project.domain]\nid = \"default\"\n"
           "[auth.connection]\nrequire_https = false\n";
}

// A sanitizer's report in the controller's output fails the test: the fault would otherwise
// show only through what follows it, such as a controller that stops sending or answering.
void expect_no_sanitizer_report(const std::string& output) {
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "}) {
        const auto at = output.find(mark);
        if (at == std::string::npos) continue;
        // The excerpt begins at the start of the line that holds the mark and is cut at 8000
        // characters. One failure per output is enough, so the search ends with the first mark
        // found.
        const auto from = output.rfind('\n', at);
        ADD_FAILURE() << "the controller reported:\n" << output.substr(from == std::string::npos ? 0 : from + 1, 8000);
        return;
    }
}

}  // namespace

ControllerProcess::ControllerProcess(db::Backend backend) : fresh_(backend) {
    identity_.add_user_token(kAdminToken);
    identity_.add_user_token(kMemberToken, quelm_testing::IdentityUserToken{.roles = {"member"}});
}

// The controller is ended first, so that it no longer uses the store when the test's own pool and
// then the fresh database go away.
ControllerProcess::~ControllerProcess() {
    kill();
    database_.reset();
}

bool ControllerProcess::start(ControllerOptions options) {
    kill();
    // Port 0 lets the system pick a free port, which is read from the log below. The `[database]`
    // table comes last here because database_toml continues it; extra_toml likewise lands in
    // whichever table is open at the end unless it names its own.
    std::string text = "[listener]\ntype = \"tcp\"\naddress = \"127.0.0.1\"\nport = 0\n[database]\nurl = " +
                       quoted(fresh_.url()) + "\n" + options.database_toml;
    if (options.keystone) text += identity_toml(identity_.url());
    for (const auto& node : options.nodes) {
        text += "[[nodes]]\nid = " + quoted(node.id) + "\nname = " + quoted(node.name) + "\nurl = " + quoted(node.url) +
                "\nenabled = " + (node.enabled ? "true" : "false") + "\n";
    }
    text += options.extra_toml;
    const auto config = dir_.path() / "controller.toml";
    std::ofstream(config) << text;

    quelm_testing::RunOptions run;
    run.env = {{"QUELM_LOG", options.log}};
    auto process = std::make_unique<quelm_testing::Process>(
        quelm_testing::built_program("controller/quelm-controller"), std::vector<std::string>{"--config", config.string()},
        run);
    // The port digits follow the text of the first wait, hence the second wait for a line end.
    const bool listening = process->wait_for_out("Management service listening on http://", 30000) &&
                           process->wait_for_out("\n", 1000);
    const std::string out = process->out();
    static const std::regex kListening("Management service listening on http://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch match;
    if (!listening || !std::regex_search(out, match, kListening)) {
        ADD_FAILURE() << "the controller did not start\n" << out << process->err();
        std::lock_guard lock(mutex_);
        // The output is saved because the local process object goes away on return, and log()
        // should still show why the start failed.
        finished_log_ += out + process->err();
        return false;
    }
    port_ = static_cast<unsigned short>(std::stoi(match[1].str()));
    {
        std::lock_guard lock(mutex_);
        process_ = std::move(process);
    }
    // Set before the thread starts, since the loop would otherwise end at its first check.
    pumping_ = true;
    pump_ = std::thread([this] { pump_loop(); });
    return true;
}

void ControllerProcess::pump_loop() {
    while (pumping_) {
        {
            std::lock_guard lock(mutex_);
            // The text is not expected to appear; the short wait serves only to read what the pipe
            // holds. The lock is released for the sleep that follows, so log() gets its turn.
            if (process_) process_->wait_for_out("\x01never\x01", 5);
        }
        std::this_thread::sleep_for(5ms);
    }
}

int ControllerProcess::stop() {
    pumping_ = false;
    // Joined before the lock is taken: the thread needs the same mutex to finish its round, so
    // joining under the lock could hang.
    if (pump_.joinable()) pump_.join();
    std::lock_guard lock(mutex_);
    // With no process running the result is -1.
    if (!process_) return -1;
    process_->send_signal(SIGINT);
    auto result = process_->wait(30000);
    expect_no_sanitizer_report(result.out + result.err);
    finished_log_ += result.out + result.err;
    process_.reset();
    return result.exit_status;
}

// Does nothing when no process is running, so start() and the destructor can call it at any time.
void ControllerProcess::kill() {
    pumping_ = false;
    if (pump_.joinable()) pump_.join();
    std::lock_guard lock(mutex_);
    if (!process_) return;
    process_->send_signal(SIGKILL);
    auto result = process_->wait(10000);
    expect_no_sanitizer_report(result.out + result.err);
    finished_log_ += result.out + result.err;
    process_.reset();
}

std::string ControllerProcess::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

HttpReply ControllerProcess::request(std::string method, std::string path, std::string body,
                                     std::vector<std::pair<std::string, std::string>> headers, const char* token) {
    std::vector<quelm_http_client::Header> sent;
    bool typed = false;
    for (auto& [name, value] : headers) {
        if (quelm_server::iequals(name, "content-type")) typed = true;
        sent.push_back({name, value});
    }
    if (!body.empty() && !typed) sent.push_back({"content-type", "application/json"});
    if (token) sent.push_back({"x-auth-token", token, true});
    auto answer = quelm_testing::http_send(runtime_, client_, std::move(method), base_url() + path, std::move(sent),
                                           std::move(body));
    if (!answer) {
        ADD_FAILURE() << "request failed: " << answer.error().text;
        // A failed exchange gives a reply with status 0, which no HTTP answer has.
        return {};
    }
    return HttpReply{answer->status, std::move(answer->headers), std::move(answer->body)};
}

std::string ControllerProcess::log() const {
    std::lock_guard lock(mutex_);
    std::string out = finished_log_;
    if (process_) out += process_->out() + process_->err();
    return out;
}

// Searches the output of earlier runs too, so a text from before a restart matches at once. The
// log is read before the clock, so even a zero timeout gets one look.
bool ControllerProcess::wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

db::Database& ControllerProcess::database() {
    // Opened on first use and kept until the fixture ends, across restarts of the controller.
    if (!database_) database_.emplace(fresh_.open());
    return *database_;
}

std::string raw_exchange(unsigned short port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
    // would end the test program. If the request is not taken whole, the answer stays empty.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        timeval quiet{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
        char buffer[4096];
        // recv gives 0 when the server closes and -1 after a quiet second or on an error; either
        // ends the loop with what has arrived so far.
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace quelm_controller::test
