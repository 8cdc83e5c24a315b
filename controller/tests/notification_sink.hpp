// A webhook sink for the tests: an HTTP (or HTTPS) server on 127.0.0.1 that records every
// request and answers with the status a test chooses, or never answers. The server itself is
// compiled once, in notification_sink.cpp.
#pragma once

#include <quelm/testing/pki.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quelm_controller::test {

using quelm_testing::TestPki;

struct SeenRequest {
    std::string method, target, content_type, hmac, body;
    std::chrono::steady_clock::time_point at;
    std::size_t connection = 0;  // accepted connections counted from 0
};

class WebhookSink {
public:
    // `status(i)` answers the i-th request (from 0); 0 means never answer it.
    explicit WebhookSink(std::function<unsigned(std::size_t)> status = [](std::size_t) { return 200u; },
                         const TestPki* pki = nullptr);
    ~WebhookSink();
    WebhookSink(const WebhookSink&) = delete;
    WebhookSink& operator=(const WebhookSink&) = delete;

    unsigned short port() const;

    // After answering the i-th request the sink closes that connection when `close(i)`.
    void close_after(std::function<bool(std::size_t)> close);

    std::vector<SeenRequest> requests();
    // Waits until `n` requests arrived; false when the time is up first.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout);

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace quelm_controller::test
