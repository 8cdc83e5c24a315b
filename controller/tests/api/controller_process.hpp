// The built controller as an operator runs it, for tests of the "/v1" API: a configuration
// file with a tcp listener on loopback, a fresh database of the chosen backend, token checks
// at an in-process fake identity service, optional nodes and extra settings. Its output is
// read all the time, so that a chatty log never blocks the program on a full pipe.
#pragma once

#include "../db_fixture.hpp"

#include <quelm/http_client/client.hpp>
#include <quelm/testing/fake_identity.hpp>
#include <quelm/testing/runtime.hpp>
#include <quelm/testing/support.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quelm_controller::test {

// Tokens the fake identity service knows: one with the role "admin", one with "member" only.
inline constexpr const char* kAdminToken = "admin-token";
inline constexpr const char* kMemberToken = "member-token";

// One `[[nodes]]` entry of the configuration file.
struct NodeEntry {
    std::string id;
    std::string name;
    std::string url;
    bool enabled = true;
};

struct ControllerOptions {
    std::vector<NodeEntry> nodes;
    std::string extra_toml;       // appended to the configuration file as written
    std::string database_toml;    // lines of the `[database]` section after its url, as written
    std::string log = "info";     // QUELM_LOG; keeps "quelm_controller" at info at least
                                  // (start() waits for its listening line)
    bool keystone = true;         // false: no `[auth.keystone]` (every request passes unchecked)
};

struct HttpReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    // The first value of `name` (lower case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON; a parse failure fails the test and gives null.
    nlohmann::json json() const;
};

class ControllerProcess {
public:
    // A fresh database of `backend`; the fake identity service starts at once, the controller
    // only with start().
    explicit ControllerProcess(db::Backend backend);
    ~ControllerProcess();
    ControllerProcess(const ControllerProcess&) = delete;
    ControllerProcess& operator=(const ControllerProcess&) = delete;

    // Writes the configuration file and starts the controller; true once it listens (the
    // test fails otherwise). May be called again after stop() or kill(), with other options.
    bool start(ControllerOptions options = {});
    // SIGINT and the wait for the end; the exit status. Both fail the test when the
    // controller's output holds a sanitizer's report.
    int stop();
    // SIGKILL and the wait for the end.
    void kill();

    // "http://127.0.0.1:PORT"
    std::string base_url() const;
    unsigned short port() const { return port_; }

    // One request to `path` (with "/v1" and any query). With a token it is sent as
    // "x-auth-token" (nullptr: none). A non-empty body gets "content-type: application/json"
    // unless `headers` names a content type.
    HttpReply request(std::string method, std::string path, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      const char* token = kAdminToken);
    HttpReply get(std::string path, const char* token = kAdminToken) { return request("GET", std::move(path), {}, {}, token); }
    HttpReply post(std::string path, const nlohmann::json& body, const char* token = kAdminToken) {
        return request("POST", std::move(path), body.dump(), {}, token);
    }

    // Everything the controller wrote so far (standard output and error).
    std::string log() const;
    // Waits until the log holds `text`; false when `timeout` passes first.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    db::Backend backend() const { return fresh_.backend(); }
    const std::string& database_url() const { return fresh_.url(); }
    // A pool of its own on the controller's store, for seeding and checks.
    db::Database& database();
    quelm_testing::FakeIdentity& identity() { return identity_; }
    const std::filesystem::path& directory() const { return dir_.path(); }
    quelm_testing::Runtime& runtime() { return runtime_; }

private:
    void pump_loop();

    db::test::FreshDatabase fresh_;
    std::optional<db::Database> database_;
    quelm_testing::FakeIdentity identity_;
    quelm_testing::TempDir dir_;
    quelm_testing::Runtime runtime_;
    quelm_http_client::Client client_;
    unsigned short port_ = 0;

    mutable std::mutex mutex_;  // guards process_ and the output it has read
    std::unique_ptr<quelm_testing::Process> process_;
    std::string finished_log_;  // the output of the runs that ended
    std::atomic<bool> pumping_{false};
    std::thread pump_;
};

// Sends `request` as it stands on a new connection to the loopback `port` and reads the answer
// until the server closes or has been quiet for a second. For requests a client would not send
// whole, such as a body the server refuses before it has all arrived.
std::string raw_exchange(unsigned short port, const std::string& request);

}  // namespace quelm_controller::test
