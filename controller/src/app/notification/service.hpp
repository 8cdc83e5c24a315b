// The notification sender: gathers change events into batches and POSTs each batch, signed
// with HMAC-SHA256, to the configured webhook.
#pragma once

#include "app/shutdown.hpp"
#include "config/model.hpp"
#include "db/event.hpp"

#include <quelm/common/url.hpp>
#include <quelm/http_client/client.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quelm_controller::app::notification {

using HttpClient = quelm_http_client::Client;

// The sender's client: one kept-alive connection, at most 30 seconds per request.
HttpClient::Settings default_client_settings();

// One element of a webhook body, built from one event (its `event_id` is not sent).
struct NotificationEventPayload {
    std::string id;
    std::optional<std::string> node_id;
    nlohmann::json extra;
    std::optional<std::string> request_id;
    db::Timestamp timestamp;
    db::event::Operation operation;
    db::event::ResourceType resource_type;

    static NotificationEventPayload from(db::event::Event&& event);
};

// The compact JSON array of the payloads, members "kind", "object", "request_id",
// "operation", "timestamp" in this order.
tl::expected<std::string, std::string> serialize_batch(const std::vector<NotificationEventPayload>& batch);

// 64 lower-case hex digits of HMAC-SHA256 over "POST" + URL text + body.
std::string sign(std::string_view key, std::string_view url, std::string_view body);

class Service {
public:
    Service(Config config, ShutdownToken shutdown, HttpClient::Settings client_settings = default_client_settings());

    // The task's loop; returns when the shutdown token is cancelled.
    boost::asio::awaitable<void> start();

private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<void> send_events_batch(HttpClient& client, std::vector<db::event::Event>& buffer);
    boost::asio::awaitable<tl::expected<void, std::string>> send_events(HttpClient& client, std::string body);

    Config config_;
    ShutdownToken shutdown_;
    HttpClient::Settings client_settings_;
    std::optional<quelm_common::url::Url> url_;
};

// Spawns the sender on `executor` and logs INFO "Subscribed to database events with custom config".
void start_notification_service(const boost::asio::any_io_executor& executor, Config config, ShutdownToken shutdown);

}  // namespace quelm_controller::app::notification
