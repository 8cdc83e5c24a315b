/*
 * Checks how a node's status becomes JSON and how a gRPC failure becomes one line of text. The
 * status is written along two paths, the JsonWriter behind body() and the nlohmann conversion, and
 * the tests hold both to the same members while their order differs. Further tests build a status
 * from a stored row, look up the schema components that describe it, and compare status_text()
 * with exact strings. They work on values in memory, without a database or a network.
 */
#include "app/node/node_status.hpp"
#include "app/node/status_text.hpp"

#include <quelm/common/serde/writer.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quelm_controller::app::node {
namespace {

using nlohmann::json;

std::string body(const NodeStatus& status) {
    std::string out;
    quelm_common::serde::JsonWriter w(out);
    w.value(status);
    return out;
}

// An nlohmann::json object sorts its keys, so the two texts differ in order. The comparison of the
// parsed body is the one that shows they carry the same data.
TEST(NodeStatusJson, BodyKeepsDeclarationOrderAndValueSortsTheSameMembers) {
    // enabled and server are not set below, so the expected texts also pin their defaults, true
    // and null.
    NodeStatus status;
    status.id = "n1";
    status.name = "node one";
    status.url = "http://127.0.0.1:1";
    status.connection_state = NodeConnectionState::error("boom \"x\"");
    status.last_seen = 17;
    status.reconnect_attempts = 3;
    EXPECT_EQ(body(status),
              R"({"id":"n1","name":"node one","url":"http://127.0.0.1:1","connection_state":{"ERROR":"boom \"x\""},)"
              R"("last_seen":17,"reconnect_attempts":3,"enabled":true,"server":null})");
    EXPECT_EQ(json(status).dump(),
              R"({"connection_state":{"ERROR":"boom \"x\""},"enabled":true,"id":"n1","last_seen":17,"name":"node one",)"
              R"("reconnect_attempts":3,"server":null,"url":"http://127.0.0.1:1"})");
    EXPECT_EQ(json::parse(body(status)), json(status));
    // A state without a detail is a bare string, whereas an error is an object with the one key
    // ERROR.
    status.connection_state = NodeConnectionState::connecting();
    EXPECT_EQ(json(status)["connection_state"], "CONNECTING");
}

TEST(NodeStatusJson, StatusOfAStoredRow) {
    db::model::node::Model row;
    row.node_id = "n2";
    row.name = "two";
    row.url = "https://two";
    row.enabled = false;
    row.connection_state = db::model::node::ConnectionState::ERROR;
    row.last_seen = 5;
    row.reconnect_attempts = 2;
    // A string stands where an object is expected, which makes the whole server unreadable. from()
    // then leaves it out instead of failing.
    row.server = json{{"devices", "not an object"}};
    NodeStatus status = NodeStatus::from(row);
    // The row's state is a bare enum value with no error text, so the rebuilt error has an empty
    // detail.
    EXPECT_EQ(status.connection_state, NodeConnectionState::error(""));
    EXPECT_FALSE(status.server.has_value()) << "an unreadable server is absent";
    EXPECT_FALSE(status.enabled);
    EXPECT_EQ(json(status)["connection_state"], json({{"ERROR", ""}}));

    dto::compute::ServerInfo server;
    server.guest_oses.push_back({"linux", "debian", "SUPPORTED"});
    row.server = server.to_json();
    row.connection_state = db::model::node::ConnectionState::CONNECTED;
    status = NodeStatus::from(row);
    EXPECT_EQ(status.server, server);
    EXPECT_EQ(json(status)["server"], server.to_json());
    EXPECT_EQ(json::parse(body(status))["server"], server.to_json());
}

TEST(NodeStatusSchema, ComponentsOfTheDocument) {
    auto components = node_status_components();
    ASSERT_TRUE(components.count("ServerInfo"));
    ASSERT_TRUE(components.count("GuestOsSupport"));
    const json& status = components.at("NodeStatus");
    EXPECT_EQ(status["required"], json::array({"id", "name", "url", "connection_state", "last_seen",
                                               "reconnect_attempts", "enabled"}));
    EXPECT_EQ(status["properties"]["server"]["oneOf"][1]["$ref"], "#/components/schemas/ServerInfo");
    EXPECT_EQ(status["properties"]["last_seen"]["description"], "Unix timestamp of last activity from this node");
    const json& state = components.at("NodeConnectionState");
    // Asserted, since the indexing below would read past the end of a shorter array.
    ASSERT_EQ(state["oneOf"].size(), 4u);
    EXPECT_EQ(state["oneOf"][2]["enum"], json::array({"CONNECTING"}));
    EXPECT_EQ(state["oneOf"][3]["properties"]["ERROR"]["description"], "Connection failed with error details");
    EXPECT_TRUE(node_status_schema("Other").is_null());
}

// An empty message drops the self part and empty metadata drops the metadata part. Quotes and line
// feeds inside the message are escaped.
TEST(StatusText, CodeMessageAndMetadata) {
    struct Case {
        grpc::Status status;
        std::vector<std::pair<std::string, std::string>> metadata;
        std::string text;
    };
    const std::vector<Case> cases = {
        {grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."), {},
         R"(status: 'Internal error', self: "Missing response message.")"},
        {grpc::Status(grpc::StatusCode::UNAVAILABLE, ""), {}, "status: 'The service is currently unavailable'"},
        {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "say \"no\"\nnow"),
         {{"x-why", "because"}, {"x-two", "2"}},
         R"(status: 'The system is not in a state required for the operation's execution', self: "say \"no\"\nnow", )"
         R"(metadata: {"x-why": "because", "x-two": "2"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(status_text(c.status, c.metadata), c.text);
}

}  // namespace
}  // namespace quelm_controller::app::node
