// The webhook sender against a real local sink: body bytes, signature, batching, failures and stop.
#include "app/notification/service.hpp"

#include "notification_sink.hpp"

#include <quelm/testing/log_capture.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <openssl/hmac.h>

#include <thread>

namespace quelm_controller::app::notification {
namespace {

using namespace std::chrono_literals;
using db::event::Event;
using db::event::Operation;
using db::event::ResourceType;

// Computes the expected signature directly with OpenSSL instead of through sign(), so the tests
// hold the sender to an independent result. SHA-256 yields 32 bytes, hence 64 lowercase hex
// digits.
std::string hmac_hex(std::string_view key, std::string_view message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest, &n);
    std::string hex;
    // Two digits and the terminating NUL that snprintf writes. The zero padding matters: byte 10
    // must become "0a", not "a", or the text would come out too short.
    char byte[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// How long a test waits for what comes within milliseconds on an idle machine (a request at
// the sink, a line of the log): generous, for a loaded one; each wait ends as soon as it is there.
constexpr auto kWait = 20s;

// Runs the sender's loop on four threads of its own, as many as the controller's runtime has,
// with the log captured until stop() (and shown when the test has failed).
class RunningSender {
public:
    // Returns only once the loop has subscribed, or after recording a failed expectation when it
    // did not within kWait, so a test may publish right after the constructor.
    RunningSender(std::string url, std::uint64_t batch_size, std::uint64_t period_millis,
                  HttpClient::Settings settings = {})
        : log_("quelm_controller::app::notification=trace") {
        Config config{quelm_common::secret::SecretString("s3cret"), std::move(url), batch_size, period_millis};
        service_ = std::make_unique<Service>(std::move(config), shutdown_, std::move(settings));
        // Read before any thread runs the loop. Taken later, the count could already include this
        // sender, and the wait below would not see it grow.
        const auto before = db::event::subscriber_count();
        // Spawned before the threads call run(), because run() returns at once on a context
        // without work. The handler sets finished_ whether the loop returned or threw; the
        // exception itself is dropped.
        boost::asio::co_spawn(io_, service_->start(), [this](std::exception_ptr) { finished_ = true; });
        for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
        // An event published before the loop subscribed never reaches it.
        EXPECT_TRUE(quelm_testing::eventually([&] { return db::event::subscriber_count() > before; }, kWait))
            << "the sender did not subscribe";
    }
    // Covers tests that leave early through a failed ASSERT: destroying a thread that is still
    // joinable ends the process. The first thread speaks for all four, as they are started and
    // joined together.
    ~RunningSender() {
        if (threads_[0].joinable()) stop();
    }
    // Waits until `line` occurs `count` times in the log.
    bool logged(std::string_view line, std::size_t count = 1) const { return log_.wait_for(line, count, kWait); }
    // Cancels the shutdown token, waits for the loop to end and returns the captured log.
    std::string stop() {
        // The threads leave run() when the context has no work left, so the cancelled loop must
        // end before the joins return. Call this once per sender: joining a thread a second time
        // throws.
        shutdown_.cancel();
        for (auto& thread : threads_) thread.join();
        // Read after the joins, so lines written while the loop was ending are included.
        return log_.text();
    }
    // Set from one of the loop's threads, hence atomic. After stop() the value is final.
    bool finished() const { return finished_; }

private:
    // Members are destroyed in reverse order: the service goes before the io_context it ran on and
    // the shutdown token it was given, and the log capture goes last.
    quelm_testing::LogCapture log_;
    ShutdownToken shutdown_;
    boost::asio::io_context io_;
    std::unique_ptr<Service> service_;
    std::array<std::thread, 4> threads_;
    std::atomic<bool> finished_{false};
};

std::string url_of(const test::WebhookSink& sink, std::string_view scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(sink.port()) + "/hook";
}

// Takes no sender: the event goes to whoever has subscribed by now. The id comes back in the body
// as object.id, which is how the tests tell events apart.
void publish_node(std::string id) {
    db::event::publish_db_event(Event::make(Operation::Updated, ResourceType::node, id, std::nullopt, std::nullopt));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(NotificationSender, BodyBytesHeadersAndSignature) {
    test::WebhookSink sink;
    const std::string url = url_of(sink);
    // With a batch size of 2 the second event completes the batch. The period of 60 s is longer
    // than kWait, so it cannot be what releases the request.
    RunningSender sender(url, 2, 60000);

    auto state = Event::make(Operation::StateUpdated, ResourceType::ve, "6f1c2d3e-0000-4000-8000-000000000001", "n1",
                             std::nullopt)
                     .extend(db::event::StateUpdate{"RUNNING"});
    // The nanoseconds are cut to milliseconds, not rounded: 123'987'654 ns gives 123, and the body
    // must carry 1767225600123.
    state.timestamp = db::Timestamp::from_unix(1767225600, 123'987'654);
    auto node = Event::make(Operation::Created, ResourceType::node, "n1", std::nullopt, "req-7");
    // A time before the epoch: -1 s plus 500'000'000 ns is half a second before zero, which must
    // come out as -500.
    node.timestamp = db::Timestamp::from_unix(-1, 500'000'000);
    db::event::publish_db_event(state);
    db::event::publish_db_event(node);

    ASSERT_TRUE(sink.wait_for(1, kWait));
    // The success line is about a request already answered, so the sender is stopped before the
    // log is examined; the sink's record alone does not show that the line was written.
    const auto log = sender.stop();
    const auto got = sink.requests().at(0);
    // The adjacent literals join into one line without spaces. It is compared as bytes, not as
    // parsed JSON, because the signature is made over these bytes: field order and explicit nulls
    // count, and events stand in the order of publication.
    const std::string expected =
        R"([{"kind":"quelm ve","object":{"id":"6f1c2d3e-0000-4000-8000-000000000001","node_id":"n1","state":"RUNNING"},)"
        R"("request_id":null,"operation":"state.updated","timestamp":1767225600123},)"
        R"({"kind":"quelm node","object":{"id":"n1","node_id":null},"request_id":"req-7","operation":"created",)"
        R"("timestamp":-500}])";
    EXPECT_EQ(got.body, expected);
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/hook");
    EXPECT_EQ(got.content_type, "application/json");
    // The signed message is method, URL and body joined without separators.
    EXPECT_EQ(got.hmac, hmac_hex("s3cret", "POST" + url + expected));
    EXPECT_EQ(sign("s3cret", url, expected), got.hmac);
    // One more character in the URL, or another key, must change the signature; this shows that
    // both really enter it.
    EXPECT_NE(sign("s3cret", url + "x", expected), got.hmac);
    EXPECT_NE(sign("other", url, expected), got.hmac);
    // The capture runs at trace level, so the key must not appear even in the most detailed lines.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_NE(log.find("Successfully sent " + std::to_string(expected.size()) + " bytes to notification service"),
              std::string::npos)
        << log;
}

TEST(NotificationSender, BatchesBySizeAtOnceAndByQuietPeriod) {
    test::WebhookSink sink;
    {
        // Here the size has to release the batch: the period is 60 s, while the request is
        // expected within 2 s.
        RunningSender sender(url_of(sink), 2, 60000);
        const auto start = std::chrono::steady_clock::now();
        publish_node("a");
        publish_node("b");
        ASSERT_TRUE(sink.wait_for(1, kWait));
        // The sink stamps requests with the same steady clock in the same process, so its times
        // can be subtracted from the test's.
        EXPECT_LT(sink.requests()[0].at - start, 2s);
        EXPECT_EQ(nlohmann::json::parse(sink.requests()[0].body).size(), 2u);
    }
    // The first sender ended with the inner scope; still running, it would receive these events as
    // well. The sink is shared, so its request indexes go on from 1.
    RunningSender sender(url_of(sink), 3, 300);
    publish_node("c");
    publish_node("d");
    // Taken just after the second event, so the 300 ms wait may have begun slightly earlier. The
    // bound of 250 ms leaves room for that.
    const auto second = std::chrono::steady_clock::now();
    ASSERT_TRUE(sink.wait_for(2, kWait));
    EXPECT_GE(sink.requests()[1].at - second, 250ms);
    EXPECT_EQ(nlohmann::json::parse(sink.requests()[1].body).size(), 2u);
    // Long enough for two further periods of 300 ms to end with an empty buffer, which must be
    // logged and not posted as an empty array.
    std::this_thread::sleep_for(700ms);  // idle: nothing more goes out
    EXPECT_EQ(sink.requests().size(), 2u);
    publish_node("e");
    ASSERT_TRUE(sink.wait_for(3, kWait));
    EXPECT_EQ(nlohmann::json::parse(sink.requests()[2].body).at(0).at("object").at("id"), "e");
    EXPECT_NE(sender.stop().find("No events to send"), std::string::npos);
}

TEST(NotificationSender, EventsArrivingAsThePeriodEndsAreAllSent) {
    // With a 1 ms period the quiet-period timer and the next event keep meeting; an event
    // taken by a wait that lost that race would be gone.
    test::WebhookSink sink;
    // A batch of 1000 cannot fill from 300 events, so sending depends on the period alone.
    RunningSender sender(url_of(sink), 1000, 1);
    constexpr int kEvents = 300;
    const auto node_id = [](int i) {
        std::string id = "n";
        id += std::to_string(i);
        return id;
    };
    for (int i = 0; i < kEvents; ++i) {
        publish_node(node_id(i));
        // The pauses run from 200 to 200 + 37 * 29 = 1273 microseconds and so cross the 1 ms
        // period: i % 30 = 21 gives 977, 22 gives 1014. Some events therefore land just before the
        // timer and some just after.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 37 * (i % 30)));
    }
    // A multiset, so that an event sent twice shows as a count of 2 instead of vanishing among
    // equal ids.
    std::multiset<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ids.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        // requests() returns everything since the sink started, so the ids are collected afresh
        // each round; adding to the old ones would count events repeatedly.
        ids.clear();
        for (const auto& request : sink.requests())
            for (const auto& event : nlohmann::json::parse(request.body)) ids.insert(event.at("object").at("id"));
    }
    sender.stop();
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kEvents));
    // The total alone could hide one lost event behind one sent twice; the count of each id rules
    // that out.
    for (int i = 0; i < kEvents; ++i) EXPECT_EQ(ids.count(node_id(i)), 1u) << i;
}

TEST(NotificationSender, ErrorStatusIsLoggedOnceAndTheBatchNotSentAgain) {
    test::WebhookSink sink([](std::size_t) { return 500u; });
    RunningSender sender(url_of(sink), 1, 100);
    publish_node("a");
    ASSERT_TRUE(sender.logged("Failed to POST events: status 500 "));
    // Five quiet periods of 100 ms: a batch put back into the buffer after the error would go out
    // again in this time.
    std::this_thread::sleep_for(500ms);  // room for a second request, which must not come
    const auto log = sender.stop();
    EXPECT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(count(log, "Failed to POST events: status 500 Internal Server Error"), 1u) << log;
}

TEST(NotificationSender, SilentSinkIsReportedAfterTheTimeOutAndLaterBatchesStillGo) {
    // The first request is never answered and later ones get 200, so the sender can move on only
    // by giving up on the first.
    test::WebhookSink sink([](std::size_t i) { return i == 0 ? 0u : 200u; });
    HttpClient::Settings settings;
    settings.timeout = 400ms;
    RunningSender sender(url_of(sink), 1, 60000, settings);
    const auto start = std::chrono::steady_clock::now();
    publish_node("held");
    ASSERT_TRUE(sink.wait_for(1, kWait));
    // Published while the first request is still hanging, so it has to wait its turn and must
    // survive the failure of the batch before it.
    publish_node("next");
    ASSERT_TRUE(sink.wait_for(2, kWait));
    // The second request is expected after the 400 ms time-out of the first; the bound of 350 ms
    // leaves a little slack.
    EXPECT_GE(sink.requests()[1].at - start, 350ms);
    EXPECT_EQ(nlohmann::json::parse(sink.requests()[1].body).at(0).at("object").at("id"), "next");
    const auto log = sender.stop();
    EXPECT_EQ(count(log, "Failed to send events: "), 1u) << log;
    EXPECT_NE(log.find("timed out"), std::string::npos) << log;
}

TEST(NotificationSender, RefusedConnectionIsAWarning) {
    std::string url;
    {
        // Lends a port that was free a moment ago. The sink closes its listener at the end of this
        // scope, so connecting there is refused.
        test::WebhookSink closed;
        url = url_of(closed);
    }
    RunningSender sender(url, 1, 60000);
    publish_node("a");
    // The level is part of the expected text, so logging the same message with another severity
    // fails the test too.
    EXPECT_TRUE(sender.logged("WARN  quelm_controller::app::notification: Failed to send events: error connecting: "));
}

TEST(NotificationSender, FallingBehindTheChannelIsAWarningAndTheRestStillGoes) {
    // The sink holds its answer to the first batch until the burst is out, so the sender falls
    // behind however slowly a loaded machine publishes.
    std::atomic<bool> burst_published{false};
    test::WebhookSink sink([&](std::size_t i) {
        // Runs on the sink's only thread and blocks it, but for at most 1000 * 10 ms = 10 s, so a
        // test that fails before setting the flag still ends. Later requests pass straight
        // through.
        for (int waited = 0; i == 0 && !burst_published && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
        return 200u;
    });
    RunningSender sender(url_of(sink), 5000, 100);
    publish_node("first");
    // The sink records a request before it asks for the status, so this returns while the answer
    // is still being held.
    ASSERT_TRUE(sink.wait_for(1, kWait));
    // 76 more than the channel holds: the oldest 76 are lost to the waiting sender, and exactly
    // kChannelCapacity events remain for it.
    const std::size_t burst = db::event::kChannelCapacity + 76;
    for (std::size_t i = 0; i < burst; ++i) publish_node(std::to_string(i));
    burst_published = true;
    // The rest: one batch, or more where a stall of the sender outlasted the quiet period.
    const auto rest = [&] {
        std::vector<std::string> ids;
        const auto requests = sink.requests();
        // Starts at 1 because request 0 carried only "first".
        for (std::size_t r = 1; r < requests.size(); ++r)
            for (const auto& event : nlohmann::json::parse(requests[r].body)) ids.push_back(event.at("object").at("id"));
        return ids;
    };
    ASSERT_TRUE(quelm_testing::eventually([&] { return rest().size() >= db::event::kChannelCapacity; }, 10s));
    // Two more quiet periods, in which surplus or repeated events would still arrive and break the
    // comparison below.
    std::this_thread::sleep_for(200ms);
    const auto log = sender.stop();
    EXPECT_NE(log.find("Database event channel lagged for 76 messages"), std::string::npos) << log.substr(0, 2000);
    std::vector<std::string> kept;
    // Events "0" to "75" are the lost ones. Comparing vectors also checks that the rest kept their
    // order, across batches if there were several.
    for (std::size_t i = 76; i < burst; ++i) kept.push_back(std::to_string(i));
    EXPECT_EQ(rest(), kept);
}

TEST(NotificationSender, StopDropsTheBufferWithoutARequest) {
    test::WebhookSink sink;
    // Three events neither fill a batch of ten nor wait out 60 s, so they are still buffered when
    // the stop comes.
    RunningSender sender(url_of(sink), 10, 60000);
    for (auto id : {"a", "b", "c"}) publish_node(id);
    // Without this wait the stop could come while events were still in the channel, and the test
    // would not show what happens to the buffer.
    ASSERT_TRUE(sender.logged("Received database event: Event { ", 3));
    const auto log = sender.stop();
    EXPECT_TRUE(sender.finished());
    EXPECT_TRUE(sink.requests().empty());
    EXPECT_EQ(count(log, "Notification service stopped"), 3u) << log;
    EXPECT_EQ(count(log, "Received database event: Event { "), 3u) << log;
}

TEST(NotificationSender, EventsBeforeTheTaskRunsAreNotSent) {
    test::WebhookSink sink;
    // Published before this test's sender exists. With a batch size of 1 it would form a request
    // of its own if it were delivered after all.
    publish_node("early");
    RunningSender sender(url_of(sink), 1, 60000);
    publish_node("late");
    ASSERT_TRUE(sink.wait_for(1, kWait));
    std::this_thread::sleep_for(100ms);
    sender.stop();
    ASSERT_EQ(sink.requests().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sink.requests()[0].body).at(0).at("object").at("id"), "late");
}

TEST(NotificationSender, HttpsWithATestCaVerifiesThePeer) {
    const auto pki = test::TestPki::make();
    test::WebhookSink sink([](std::size_t) { return 204u; }, &pki);
    {
        // Holds no extra root, so the certificate issued by the test's own authority cannot be
        // verified.
        HttpClient::Settings untrusted;
        RunningSender sender(url_of(sink, "https"), 1, 60000, untrusted);
        publish_node("refused");
        EXPECT_TRUE(sender.logged("Failed to send events: TLS handshake failed"));
        sender.stop();
        // The sink records a request only after a completed handshake, so an empty record shows
        // that no event data was handed over.
        EXPECT_TRUE(sink.requests().empty());
    }
    HttpClient::Settings trusted;
    trusted.extra_root_certificates_pem = {pki.ca_pem};
    RunningSender sender(url_of(sink, "https"), 1, 60000, trusted);
    publish_node("secure");
    ASSERT_TRUE(sink.wait_for(1, kWait));
    sender.stop();
    EXPECT_EQ(nlohmann::json::parse(sink.requests()[0].body).at(0).at("object").at("id"), "secure");
}

TEST(NotificationSender, OneKeptAliveConnectionCarriesTheBatchesAndIsReplacedWhenTheSinkClosesIt) {
    const auto pki = test::TestPki::make();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        test::WebhookSink sink([](std::size_t) { return 200u; }, tls ? &pki : nullptr);
        // Index 2 is the third request: "a", "b" and "c" share connection 0, then the sink closes
        // it, and "d" and "e" must share connection 1.
        sink.close_after([](std::size_t i) { return i == 2; });
        HttpClient::Settings settings = default_client_settings();
        settings.extra_root_certificates_pem = {pki.ca_pem};
        RunningSender sender(url_of(sink, tls ? "https" : "http"), 1, 60000, settings);
        const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
        for (std::size_t i = 0; i < ids.size(); ++i) {
            publish_node(ids[i]);
            // Waiting for each event before publishing the next keeps one request outstanding at a
            // time, so the connection numbers can be predicted.
            ASSERT_TRUE(sink.wait_for(i + 1, kWait));
        }
        const auto log = sender.stop();
        const auto seen = sink.requests();
        ASSERT_EQ(seen.size(), ids.size());
        std::vector<std::size_t> connections;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            connections.push_back(seen[i].connection);
            EXPECT_EQ(nlohmann::json::parse(seen[i].body).at(0).at("object").at("id"), ids[i]);
        }
        EXPECT_EQ(connections, (std::vector<std::size_t>{0, 0, 0, 1, 1}));
        // Replacing the closed connection is routine and must not show up as a failed batch.
        EXPECT_EQ(log.find("Failed to send events"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace quelm_controller::app::notification
