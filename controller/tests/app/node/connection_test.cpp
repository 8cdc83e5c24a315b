// Connection supervision against the fake node agent: subscription, stream ends, retries on
// the grid, TLS settings, disconnect and replaced managers.
#include "app/node/grpc_bridge.hpp"
#include "certificates.hpp"
#include "node_fixture.hpp"

#include <quelm/testing/ports.hpp>
#include <quelm/testing/support.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <filesystem>
#include <fstream>

namespace quelm_controller::app::node::test {
namespace {

using Kind = NodeConnectionState::Kind;

// These tests run a NodeManager against a fake node over loopback gRPC and compare up to three
// views of the outcome: the status in memory, the stored row and the captured log. manager()
// stores the row first, then connect_grpc() starts a task on the fixture's threads, so changes
// made by that task are polled with wait_until. Each retry period is chosen so that an attempt at
// once and one at the next tick can be told apart. The last two tests leave the manager out and
// call grpc_bridge directly, ending an io_context while a call on it is still out.
class Connection : public NodeTest {};

// Counts each StateEvents call the node has recorded, ended ones included, while subscribers()
// holds the current ones. A count of 2 with one subscriber therefore means that a second stream
// took the place of the first.
std::size_t subscriptions(const fake::FakeNode& node) {
    std::size_t n = 0;
    for (const auto& call : node.calls()) n += call.method == "StateEvents" ? 1 : 0;
    return n;
}

TEST_P(Connection, EnabledNodesConnectAndDisabledOnesStayAlone) {
    fake::Options options;
    options.node_id = "n1";
    auto fake = start_fake(options);
    manager("n1", plain_url(fake->port()));
    // The port stays held for the whole test, so no other process can start answering on it. An
    // attempt on the disabled node would show as a changed state or count below.
    const quelm_testing::HeldPort nobody;
    manager("n2", plain_url(nobody.port()), false);
    LogCapture log;
    NodesList nodes;
    // The list is filled from the rows that manager() stored above. The managers returned by those
    // two calls are never started here; the ones under test are those in the list.
    auto initialized = await(NodeService::initialize_node_managers(nodes, db(), {}, nullptr));
    ASSERT_TRUE(initialized.has_value());
    ASSERT_EQ(nodes.size(), 2u);
    NodeService::start_all_grpc_connections(nodes, executor());
    ASSERT_TRUE(fake->wait_for_subscribers(1, 2s));
    EXPECT_EQ(fake->subscribers(), std::vector<std::string>{"controller-n1"});
    // The fake node can see the subscription before the controller has written the row, so the row
    // is polled rather than read once.
    ASSERT_TRUE(wait_until([&] { return stored_state("n1") == "CONNECTED"; }, 2s));
    // The connection line is written just after the state is stored, and the capture can be
    // read only once: give the connection task a moment to get there.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(stored_state("n2"), "DISCONNECTED");
    const NodeStatus n2 = nodes.get("n2")->get_status();
    EXPECT_EQ(n2.connection_state, NodeConnectionState::disconnected());
    EXPECT_EQ(n2.reconnect_attempts, 0u);
    EXPECT_FALSE(n2.enabled);
    const NodeStatus n1 = nodes.get("n1")->get_status();
    EXPECT_EQ(n1.reconnect_attempts, 0u);
    EXPECT_GT(n1.last_seen, 0);
    const std::string text = log.text();
    EXPECT_NE(text.find("Found 2 nodes in database"), std::string::npos) << text;
    EXPECT_NE(text.find("Starting gRPC connection manager for node: n1 at " + plain_url(fake->port())),
              std::string::npos);
    // The word "at" is part of the search on purpose: a disabled node still gets the "started"
    // line checked next, and only the line with the URL shows that connecting began.
    EXPECT_EQ(text.find("Starting gRPC connection manager for node: n2 at"), std::string::npos) << text;
    EXPECT_NE(text.find("gRPC connection manager started for node: n2"), std::string::npos);
    EXPECT_NE(text.find("Successfully connected to gRPC StateEvents for node: n1"), std::string::npos);
}

TEST_P(Connection, EndedOrFailedStreamsAreFollowedByANewSubscriptionAtOnce) {
    auto fake = start_fake();
    auto m = manager("n1", plain_url(fake->port()));
    // A period long enough that "at once" and "at the next tick" stay apart on a loaded machine.
    m->set_retry_period(2s);
    LogCapture log;
    // A fatal assertion inside connect() returns from that helper alone. The wrapper stops the
    // test too, instead of letting it go on without a connection.
    ASSERT_NO_FATAL_FAILURE(connect(*m, *fake));

    // Code 0 is gRPC's OK, so this stream ends without an error. The 3 s limit below is longer
    // than the 2 s period, so this round proves only that a new subscription comes; the second
    // round is the one that is timed.
    fake->end_streams(0, "", "controller-n1");
    ASSERT_TRUE(wait_until([&] { return subscriptions(*fake) == 2 && fake->subscribers().size() == 1; }, 3s));
    ASSERT_TRUE(wait_until([&] { return m->get_status().connection_state.kind() == Kind::CONNECTED; }));
    // A stream that outlived a tick of the grid is followed by an attempt at once.
    std::this_thread::sleep_for(2100ms);
    // The clock is read before the stream is ended, so the measured time covers the whole
    // reconnection. With a 2 s grid and about 2.1 s gone, the next tick is roughly 1.9 s away, and
    // the 1 s bound fails an attempt that waited for it.
    const auto ended = std::chrono::steady_clock::now();
    // Code 13 is gRPC's INTERNAL, which the log shows as 'Internal error' next to the message
    // "boom".
    fake->end_streams(13, "boom", "controller-n1");
    ASSERT_TRUE(wait_until([&] { return subscriptions(*fake) == 3 && fake->subscribers().size() == 1; }, 3s));
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
    ASSERT_TRUE(wait_until([&] { return m->get_status().connection_state.kind() == Kind::CONNECTED; }));
    EXPECT_EQ(m->get_status().reconnect_attempts, 0u);

    const std::string text = log.text();
    // Both streams log an end and a cleared channel, hence 2 and 2, but only the one ended with
    // code 13 logs an error, hence 1.
    EXPECT_EQ(occurrences(text, "WARN  quelm_controller::app::node: gRPC StateEvents stream ended for node: n1"), 2u) << text;
    EXPECT_EQ(occurrences(text, "INFO  quelm_controller::app::node: Cleared gRPC channel for disconnected node: n1"), 2u);
    EXPECT_EQ(occurrences(text, "ERROR quelm_controller::app::node: gRPC StateEvents stream error: status: 'Internal error', "
                          "self: \"boom\""),
              1u)
        << text;
    // The expected order is ended, error, ended. find gives the single error and rfind the last
    // end, so this checks that the error is logged before the end of its own stream.
    EXPECT_LT(text.find("stream error"), text.rfind("gRPC StateEvents stream ended"));
    EXPECT_EQ(text.find("gRPC connection attempt failed"), std::string::npos) << "a lost stream is no failed attempt";
}

TEST_P(Connection, AnUnreachableNodeIsTriedTwiceAtOnceThenOncePerPeriod) {
    const quelm_testing::HeldPort refused;
    const int port = refused.port();
    auto m = manager("n1", plain_url(port));
    // With ticks every 400 ms the attempts fall at 0 (two of them), 400 and 800 ms. The checks at
    // 600 and 1000 ms lie midway between ticks and expect 3 and 4, which leaves about 200 ms for
    // delay on either side.
    m->set_retry_period(400ms);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    m->connect_grpc(executor());
    // The limit is shorter than the period, so the second attempt cannot be one that waited for
    // the 400 ms tick.
    ASSERT_TRUE(wait_until([&] { return m->get_status().reconnect_attempts == 2; }, 300ms));
    const std::string failure = "Failed to connect to gRPC endpoint " + plain_url(port) + ": transport error";
    ASSERT_TRUE(wait_until([&] { return m->get_status().connection_state == NodeConnectionState::error(failure); }));
    EXPECT_EQ(stored_state("n1"), "CONNECTING") << "the row keeps CONNECTING while the node is down";
    std::this_thread::sleep_until(start + 600ms);
    EXPECT_EQ(m->get_status().reconnect_attempts, 3u);
    std::this_thread::sleep_until(start + 1000ms);
    EXPECT_EQ(m->get_status().reconnect_attempts, 4u);
    EXPECT_EQ(stored_state("n1"), "CONNECTING");
    m->stop();
    const std::string text = log.text();
    // At least 4 rather than exactly 4: the 1200 ms tick may still slip in before stop() on a slow
    // machine.
    EXPECT_GE(occurrences(text, "WARN  quelm_controller::app::node: " + failure), 4u) << text;
    EXPECT_GE(occurrences(text, "gRPC connection attempt failed for node n1: transport error"), 4u);
}

TEST_P(Connection, DisconnectEmptiesTheSlotAndStoresTheState) {
    auto fake = start_fake();
    auto m = manager("n1", plain_url(fake->port()));
    ASSERT_NO_FATAL_FAILURE(connect(*m, *fake));
    // The row takes the state the status holds, whatever the row said before.
    ASSERT_TRUE(await(db::repository::node::NodeRepository::update_connection_state(
                          db(), "n1", db::model::node::ConnectionState::ERROR))
                    .has_value());
    await(m->persist_status());
    EXPECT_EQ(stored_state("n1"), "CONNECTED");
    // The events so far are taken and dropped, so that the loop below looks at what disconnect()
    // causes.
    events();
    LogCapture log;
    await(m->disconnect());
    // Nothing is polled here: once the awaited disconnect() returns, the slot, the status and the
    // row must all have changed already. Only the fake node's view of the lost stream may lag
    // behind, so that one is waited for.
    EXPECT_EQ(m->get_channel(), nullptr);
    EXPECT_EQ(m->get_status().connection_state, NodeConnectionState::disconnected());
    EXPECT_EQ(stored_state("n1"), "DISCONNECTED");
    bool updated = false;
    for (const auto& e : events())
        updated |= e.operation == db::event::Operation::Updated && e.resource_type == db::event::ResourceType::node;
    EXPECT_TRUE(updated);
    ASSERT_TRUE(wait_until([&] { return fake->subscribers().empty(); }));
    // A call without a channel must come back with an error value at once, neither throwing nor
    // waiting for a reconnection.
    auto answer = await(m->start_ve("t", {"ve-1"}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No active gRPC channel available");
    // No second subscription follows: the task is gone.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(subscriptions(*fake), 1u);
    const std::string text = log.text();
    EXPECT_NE(text.find("Connection task stopped for node: n1"), std::string::npos);
    EXPECT_NE(text.find("Cleared gRPC channel for node: n1"), std::string::npos);
    EXPECT_EQ(text.find("gRPC StateEvents stream ended"), std::string::npos) << "an aborted task changes nothing";

    // Without a task there is nothing to stop.
    LogCapture again;
    await(m->disconnect());
    EXPECT_EQ(again.text().find("Connection task stopped"), std::string::npos);
}

TEST_P(Connection, AReplacedManagerOrASecondConnectLeavesOneSubscription) {
    auto fake = start_fake();
    auto first = manager("n1", plain_url(fake->port()));
    ASSERT_NO_FATAL_FAILURE(connect(*first, *fake));
    // A second connect on the same manager must replace the running task, not add one: two calls
    // recorded in all, one stream left.
    first->connect_grpc(executor());
    ASSERT_TRUE(wait_until([&] { return subscriptions(*fake) == 2 && fake->subscribers().size() == 1; }));

    NodesList nodes;
    nodes.insert(first);
    auto second = manager("n1", plain_url(fake->port()));
    // insert() hands back the manager that held the same id, and its channel must be gone as soon
    // as insert() returns. Its task may take longer to end, which is why wait_stopped() is awaited
    // before the second manager connects.
    auto replaced = nodes.insert(second);
    EXPECT_EQ(replaced, first);
    EXPECT_EQ(first->get_channel(), nullptr);
    await(first->wait_stopped());
    second->connect_grpc(executor());
    ASSERT_TRUE(wait_until([&] { return subscriptions(*fake) == 3 && fake->subscribers().size() == 1; }));
    // A task left over from the first manager would get time here to subscribe again and show up
    // as a second subscriber.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake->subscribers().size(), 1u);
    EXPECT_EQ(nodes.get("n1"), second);
}

TEST_P(Connection, ARefusedSubscriptionKeepsTheChannelForCalls) {
    auto fake = start_fake();
    // Code 7 is gRPC's PERMISSION_DENIED. The refusal is set before connecting so that it meets
    // the very first subscription.
    fake->set_subscription_refusal(fake::Refusal{7, "not you"});
    auto m = manager("n1", plain_url(fake->port()));
    // With a period this long no tick falls within the test, so the error state stays put while it
    // is examined.
    m->set_retry_period(60s);
    LogCapture log;
    m->connect_grpc(executor());
    const std::string failure =
        "Failed to subscribe to StateEvents: status: 'The caller does not have permission to execute the specified "
        "operation', self: \"not you\"";
    ASSERT_TRUE(wait_until([&] { return m->get_status().connection_state == NodeConnectionState::error(failure); }));
    // The transport works and only the subscription was turned down, so the channel stays usable
    // although the state is ERROR. A failed connection leaves no channel, as the failing TLS cases
    // below check.
    ASSERT_NE(m->get_channel(), nullptr);
    auto answer = await(m->pause_ve("t-1", {"ve-1"}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->task().uuid(), "t-1");
    EXPECT_NE(log.text().find("ERROR quelm_controller::app::node: " + failure), std::string::npos);
}

TEST_P(Connection, TlsTrustsOnlyTheCaFileAndChecksTheNodeName) {
    quelm_testing::Certificates certs;
    // The argument picks the server certificate, "named" or "ip". Both are signed by the same CA,
    // so the two servers differ in the name they can prove and not in who issued it.
    auto tls_fake = [&](const std::string& server) {
        fake::Options options;
        options.tls = fake::TlsOptions{certs.read(server + ".pem"), certs.read(server + ".key"), certs.read("ca.pem")};
        return start_fake(options);
    };
    auto named = tls_fake("named");
    auto by_ip = tls_fake("ip");
    auto plain = start_fake();
    auto https = [](int port) { return "https://127.0.0.1:" + std::to_string(port); };
    const config::TlsConfig full{certs.path("ca.pem"), certs.path("client.pem"), certs.path("client.key")};
    // The file exists and has the PEM frame, but its body cannot be decoded. That reaches the TLS
    // configuration error, while a path with no file fails earlier, at reading.
    std::ofstream(certs.path("bad.pem")) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";

    // error_start is compared as a prefix, so a case need not spell out the detail that follows
    // it. id becomes the node's id and also labels a failure in the test output.
    struct Case {
        std::string id;
        std::string url;
        config::TlsConfig tls;
        fake::FakeNode* node;
        bool connects;
        std::string error_start;  // when it does not
    };
    const std::string refused = "Failed to connect to gRPC endpoint ";
    const std::vector<Case> cases = {
        {"full", https(named->port()), full, named.get(), true, ""},
        {"ip-only-certificate", https(by_ip->port()), full, by_ip.get(), false, refused},
        {"no-ca", https(named->port()), {std::nullopt, full.client_cert_path, full.client_key_path}, named.get(), false,
         refused},
        {"cert-without-key", https(named->port()), {full.ca_cert_path, full.client_cert_path, std::nullopt},
         named.get(), false, refused},
        {"bad-pem", https(named->port()), {certs.path("bad.pem"), std::nullopt, std::nullopt}, named.get(), false,
         "Failed to configure TLS for gRPC channel: "},
        {"missing-ca", https(named->port()), {certs.path("nowhere.pem"), std::nullopt, std::nullopt}, named.get(),
         false, "Failed to read CA certificate from " + certs.path("nowhere.pem") + ": No such file or directory (os error 2)"},
        {"upper-case-scheme", "HTTPS://127.0.0.1:" + std::to_string(plain->port()), full, plain.get(), true, ""},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto m = manager(c.id, c.url, true, c.tls, "node-a.test");
        m->set_retry_period(60s);
        m->connect_grpc(executor());
        if (c.connects) {
            EXPECT_TRUE(wait_until([&] { return m->get_status().connection_state.kind() == Kind::CONNECTED; }));
        } else {
            // The state can change again when the second attempt begins, so both opening attempts
            // must be counted before ERROR is believed. After them the 60 s period keeps it in
            // place.
            EXPECT_TRUE(wait_until([&] {
                const auto status = m->get_status();
                return status.reconnect_attempts >= 2 && status.connection_state.kind() == Kind::ERROR;
            }));
            const auto state = m->get_status().connection_state;
            EXPECT_EQ(state.kind(), Kind::ERROR);
            // rfind with position 0 can match only at the start of the text, which makes it a
            // prefix test.
            EXPECT_EQ(state.error_text().rfind(c.error_start, 0), 0u) << state.error_text();
            EXPECT_EQ(m->get_channel(), nullptr);
        }
        m->stop();
    }
    // Five cases share this server, and the one recorded call is the subscription of "full". The
    // other four must fail before any call reaches it.
    EXPECT_EQ(named->calls().size(), 1u) << "only the full settings got through";
    EXPECT_TRUE(by_ip->calls().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("Using plain HTTP connection to HTTPS://127.0.0.1:"), std::string::npos);
    EXPECT_NE(text.find("Applied CA certificate from " + certs.path("ca.pem")), std::string::npos);
    EXPECT_NE(text.find("Applied client certificate from " + certs.path("client.pem") + " and key from " +
                        certs.path("client.key")),
              std::string::npos);
    EXPECT_NE(text.find("Configured TLS for HTTPS gRPC connection to " + https(named->port())), std::string::npos);
}

TEST_P(Connection, ACaFilePutInPlaceLaterIsUsedAtTheNextAttempt) {
    quelm_testing::Certificates certs;
    fake::Options options;
    options.tls = fake::TlsOptions{certs.read("named.pem"), certs.read("named.key"), ""};
    auto node = start_fake(options);
    quelm_testing::TempDir later;
    // Only the path exists at this point. The manager is given it now, and the file appears after
    // the first failures.
    const std::string ca = (later / "ca.pem").string();
    auto m = manager("n1", "https://127.0.0.1:" + std::to_string(node->port()), true, {ca, std::nullopt, std::nullopt},
                     "node-a.test");
    m->set_retry_period(300ms);
    m->connect_grpc(executor());
    // The two attempts made at once have to be used up first, so that the later success can come
    // only from a tick that read the file anew.
    ASSERT_TRUE(wait_until([&] {
        const auto status = m->get_status();
        return status.reconnect_attempts >= 2 && status.connection_state.kind() == Kind::ERROR;
    }));
    std::filesystem::copy_file(certs.path("ca.pem"), ca);
    // Two seconds cover about six ticks of 300 ms, so one slow attempt does not fail the test.
    EXPECT_TRUE(wait_until([&] { return m->get_status().connection_state.kind() == Kind::CONNECTED; }, 2s));
}

// TEST_P bodies run only for the parameters their suite is instantiated with, and this line
// supplies them.
QUELM_REPO_TEST_SUITE(Connection);

// Long enough for the first GrpcBridge test to start its call and destroy the context before the
// call ends, and short enough to wait out ten times over.
constexpr std::chrono::milliseconds kCallDeadline = 100ms;

// A listener nobody accepts on, and a channel to it: the kernel takes the connection, nothing
// ever answers, and a call stays out until its deadline. The port is held to the end.
class SilentPeer {
public:
    // Port 0 lets the system pick a free port, which is then read back from the acceptor. Creating
    // the channel does not connect yet; gRPC does that when the channel is first used.
    SilentPeer()
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          channel_(grpc::CreateChannel("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()),
                                       grpc::InsecureChannelCredentials())) {}

    const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }

private:
    // Members are built in this order, and each needs the one before it: the acceptor needs the
    // context, and the channel's address needs the bound port.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<grpc::Channel> channel_;
};

// One call to the silent peer; `alive` lives in its frame, and `resumed` is set if it goes on.
boost::asio::awaitable<void> silent_call(std::shared_ptr<grpc::Channel> to, std::chrono::milliseconds deadline,
                                         [[maybe_unused]] std::shared_ptr<int> alive, bool* resumed) {
    // One slice of no bytes makes a valid empty request. Its content does not matter, as nobody
    // reads it.
    grpc::Slice empty(std::string{});
    grpc::ByteBuffer request(&empty, 1);
    auto outcome =
        grpc_bridge::unary_call(std::move(to), "/protocol.Compute/GetTask", std::move(request), {}, deadline);
    co_await std::move(outcome);
    *resumed = true;
}

// A context that ends while its coroutine waits for gRPC destroys that coroutine then; the
// call's end, on gRPC's thread afterwards, finds nothing of the context's to resume.
TEST(GrpcBridge, AContextThatEndsDuringACallTakesTheWaitingCoroutineWithIt) {
    SilentPeer peer;
    bool resumed = false;
    auto frame_alive = std::make_shared<int>(0);
    {
        // The inner block sets the moment of destruction: the context dies at its closing brace,
        // while the call is still waiting for its deadline.
        boost::asio::io_context io;
        boost::asio::co_spawn(boost::asio::make_strand(io),
                              silent_call(peer.channel(), kCallDeadline, frame_alive, &resumed),
                              boost::asio::detached);
        // poll() runs what is ready and returns without waiting. The coroutine gets as far as its
        // co_await, so the count below is 2: one owner here and one in the frame.
        io.poll();
        EXPECT_EQ(frame_alive.use_count(), 2);  // the call is out
    }
    // Back to 1 right after the block, so the frame went with the context and did not wait for the
    // call to end.
    EXPECT_EQ(frame_alive.use_count(), 1);
    // The call ends at its deadline; under the address sanitizer a hand-back that reached the
    // ended context would show here. A host too slow to end it by then leaves it to the exit.
    std::this_thread::sleep_for(kCallDeadline * 10);
    EXPECT_FALSE(resumed);
}

// Contexts that end just as their calls reach their deadlines on gRPC's threads: nothing of an
// ended context may be used then (the address sanitizer tells).
TEST(GrpcBridge, ContextsEndingAsTheirCallsEndLeaveNothingBehind) {
    SilentPeer peer;
    bool resumed = false;
    // Each round has a context of its own, while the peer and `resumed` outlive them all, so a
    // coroutine that does go on writes to a live variable.
    for (int round = 0; round < 100; ++round) {
        boost::asio::io_context io;
        // The deadlines run through 0, 1, 2 and 3 ms; round 6, for example, gets 2 ms.
        const std::chrono::milliseconds deadline(round % 4);
        boost::asio::co_spawn(boost::asio::make_strand(io),
                              silent_call(peer.channel(), deadline, std::make_shared<int>(0), &resumed),
                              boost::asio::detached);
        // The call has to go out before the timed run, which then lasts as long as the deadline,
        // so that both ends fall close together.
        io.poll();
        io.run_for(deadline);  // sometimes the end comes in time, sometimes just after
    }
    // `resumed` is not checked, since either outcome is allowed. The wait lets the last calls end
    // while the peer still exists.
    std::this_thread::sleep_for(kCallDeadline * 10);
}

}  // namespace
}  // namespace quelm_controller::app::node::test
