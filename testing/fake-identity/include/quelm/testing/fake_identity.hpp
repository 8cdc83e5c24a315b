// A fake identity service on 127.0.0.1 (HTTP or HTTPS): the version 3 token resource with a
// service account, user tokens with roles, project and expiry, revocation, per kind of request
// a chosen misbehaviour, and a log of every request.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quelm/testing/pki.hpp"

namespace quelm_testing {

// What a request to the token resource is.
enum class IdentityRequestKind { Issue, SelfCheck, UserCheck, Other };

struct IdentitySeenRequest {
    IdentityRequestKind kind = IdentityRequestKind::Other;
    std::string method, path, query, body;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, arrival order
    std::chrono::steady_clock::time_point at;

    // The first value of `name` (lower case), or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
};

// How the fake answers one kind of request instead of its normal answer.
struct IdentityBehaviour {
    unsigned status = 0;                      // answer this status with an empty body (0: normal)
    std::chrono::milliseconds delay{0};       // wait before answering
    bool never_answer = false;                // read the request and hold the connection
    bool malformed_body = false;              // 200/201 with a body that has no "token"
    bool without_subject_token = false;       // issue answered 201 without "X-Subject-Token"
    bool hold = false;                        // judge the request at once, answer after release_held()
};

struct IdentityUserToken {
    std::vector<std::string> roles{"admin"};
    std::optional<std::string> project = std::string("admin");  // none: an unscoped token
    std::string expires_at = "2099-01-01T00:00:00.000000Z";
    std::string user_id = "u-1", user_name = "alice";
};

struct FakeIdentityOptions {
    std::string user_id = "service-id";
    std::string user_name = "quelm";
    std::string domain = "Default";
    std::string password = "service-password";
    const TestPki* pki = nullptr;  // HTTPS with this PKI's server certificate
    unsigned short port = 0;       // 0: a free port
};

class FakeIdentity {
public:
    explicit FakeIdentity(FakeIdentityOptions options = {});
    ~FakeIdentity();
    FakeIdentity(const FakeIdentity&) = delete;
    FakeIdentity& operator=(const FakeIdentity&) = delete;

    unsigned short port() const;
    // "http(s)://127.0.0.1:PORT/v3"
    std::string url() const;

    // Stops listening and drops every connection; start() listens on the same port again.
    void stop();
    void start();

    // Serves the control port on 127.0.0.1:`port` (0: a free one) and returns its port:
    //   GET    /requests    {"requests": [{"kind", "method", "path", "query", "headers": {...}, "body"}]}
    //   DELETE /requests    clears the log
    //   POST   /tokens      {"token", "roles": [...], "project": "..." | null, "expires_at"}
    //   POST   /revoke      {"token"} or {"service": true}
    //   POST   /behaviours  {"kind": "issue" | "self_check" | "user_check", "status", "delay_ms",
    //                        "never_answer", "malformed_body", "without_subject_token", "hold"}
    //   POST   /release     answers the held requests
    //   POST   /stop, POST /start   the identity port
    // Errors answer 400 with {"error": "..."}.
    unsigned short start_control(unsigned short port = 0);

    void add_user_token(std::string token, IdentityUserToken info = {});
    // A user or service token stops being valid.
    void revoke(const std::string& token);
    void revoke_service_tokens();
    std::vector<std::string> service_tokens() const;

    void set_behaviour(IdentityRequestKind kind, IdentityBehaviour behaviour);
    // Every request held so far (IdentityBehaviour::hold) gets its answer, the one it was given
    // when it arrived.
    void release_held();

    std::vector<IdentitySeenRequest> requests() const;
    std::size_t count(IdentityRequestKind kind) const;
    void clear_requests();
    // Waits until `done(requests())` holds; false when the time is up first.
    bool wait_until(const std::function<bool(const std::vector<IdentitySeenRequest>&)>& done,
                    std::chrono::milliseconds timeout) const;
    bool wait_for(IdentityRequestKind kind, std::size_t n, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace quelm_testing
