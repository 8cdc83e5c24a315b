/*
 * Collects database change events in a buffer and posts them as signed JSON batches. One loop
 * waits for the stop, an event or a timer, whichever comes first; a full buffer is sent at once, a
 * partial one when the timer fires. A batch passes through conversion, serialization, signing and
 * the POST while the loop waits, so events arriving meanwhile stay in the receiver. Delivery is
 * tried once: a failed batch is logged and dropped, and the loop goes on.
 */
#include "app/notification/service.hpp"

#include <quelm/common/log.hpp>
#include <quelm/common/serde/writer.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

namespace quelm_controller::app::notification {

namespace {

constexpr std::string_view kTarget = "quelm_controller::app::notification";
namespace log = quelm_common::log;
using db::event::Event;
using db::event::Operation;

// The words are indexed by the enumerator's value, so their order must match the enum, and a new
// operation needs its word at the same position.
std::string_view operation_word(Operation operation) {
    static constexpr std::array<std::string_view, 4> words = {"created", "updated", "deleted", "state.updated"};
    return words[static_cast<std::size_t>(operation)];
}

// Milliseconds since the epoch, the sub-millisecond part dropped towards the past.
std::int64_t millis(const db::Timestamp& t) {
    // For example, 5 seconds and 7,900,000 nanoseconds give 5007.
    return t.unix_seconds() * 1000 + static_cast<std::int64_t>(t.nanosecond() / 1'000'000);
}

void write_optional_text(std::string& out, const std::optional<std::string>& text) {
    // An absent text becomes null, so the member is still written. dump() adds quotes and escapes,
    // and throws on invalid UTF-8, which serialize_batch catches.
    out += text ? nlohmann::json(*text).dump() : "null";
}

// Wrapped so that the awaitable operators keep it one alternative.
struct EventReady {};

// Waits for an event without taking it: the wait races the timer and the stop, and the
// loser's result is dropped, so the event is taken only once this wait has won.
boost::asio::awaitable<EventReady> event_ready(db::event::Receiver& receiver) {
    co_await receiver.ready();
    co_return EventReady{};
}

}  // namespace

HttpClient::Settings default_client_settings() {
    HttpClient::Settings settings;
    settings.timeout = std::chrono::seconds(30);
    return settings;
}

NotificationEventPayload NotificationEventPayload::from(Event&& event) {
    return NotificationEventPayload{std::move(event.resource_id), std::move(event.node_id), std::move(event.extra),
                                    std::move(event.request_id),  event.timestamp,          event.operation,
                                    event.resource_type};
}

// The text is put together by hand because a default nlohmann object would sort its members by
// name. One payload that cannot be written fails the whole batch.
tl::expected<std::string, std::string> serialize_batch(const std::vector<NotificationEventPayload>& batch) {
    try {
        std::string out = "[";
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& p = batch[i];
            if (i) out += ',';
            out += R"({"kind":)";
            out += nlohmann::json("quelm " + std::string(db::model::durable_task::text(p.resource_type))).dump();
            out += R"(,"object":{"id":)";
            out += nlohmann::json(p.id).dump();
            out += R"(,"node_id":)";
            write_optional_text(out, p.node_id);
            // The extra members join "id" and "node_id" in the same object: extra {"a":1} on id
            // "t1" without a node gives {"id":"t1","node_id":null,"a":1}. An extra that is no
            // object, such as null, adds nothing.
            if (p.extra.is_object()) {
                for (const auto& [name, value] : p.extra.items()) {
                    out += ',';
                    out += nlohmann::json(name).dump();
                    out += ':';
                    out += value.dump();
                }
            }
            out += R"(},"request_id":)";
            write_optional_text(out, p.request_id);
            out += R"(,"operation":")";
            out += operation_word(p.operation);
            out += R"(","timestamp":)";
            out += std::to_string(millis(p.timestamp));
            out += '}';
        }
        out += ']';
        return out;
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

// The receiver has to rebuild the same bytes to compare, so the URL text and the body must be
// exactly those used for the request. The 4 in the reservation is the length of "POST".
std::string sign(std::string_view key, std::string_view url, std::string_view body) {
    std::string message;
    message.reserve(4 + url.size() + body.size());
    message.append("POST").append(url).append(body);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), digest.data(), &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    // Each byte gives two digits, high half first: 0xa7 becomes "a7". SHA-256 sets length to 32,
    // so only that part of the larger digest buffer is read.
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}

Service::Service(Config config, ShutdownToken shutdown, HttpClient::Settings client_settings)
    : config_(std::move(config)), shutdown_(std::move(shutdown)), client_settings_(std::move(client_settings)) {
    // A URL that does not parse leaves url_ empty and does not stop the service; send_events then
    // fails for each batch, with a warning in the log.
    if (auto parsed = quelm_common::url::Url::parse(config_.url)) url_ = std::move(*parsed);
}

boost::asio::awaitable<void> Service::start() {
    // Each turn of the loop races three waits; the winner cancels the others from its own
    // thread. On a runtime of several threads a loser may be completing on another thread at
    // that moment (its wake-up channel already gone), so the whole loop runs on one strand.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto loop = run();
    // Awaiting the spawned loop keeps start() suspended until run() ends and passes on an
    // exception thrown there.
    auto on_strand = boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(loop), boost::asio::use_awaitable);
    co_await std::move(on_strand);
}

boost::asio::awaitable<void> Service::run() {
    using namespace boost::asio::experimental::awaitable_operators;
    log::info(kTarget, "Starting notification service");
    {
        auto receiver = db::event::subscribe_to_db_events();
        HttpClient client(client_settings_);
        std::vector<Event> buffer;
        auto executor = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer timer(executor);

        // The timer is set anew on each turn, so the period counts from the last event or send.
        // With a period of 1000 ms and an event every 400 ms it does not fire, and the batch goes
        // out when batch_size is reached.
        for (;;) {
            // A period too large for the clock waits practically for ever.
            const auto now = std::chrono::steady_clock::now();
            const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::time_point::max() - now);
            // Comparing with the room left before the clock's maximum keeps the addition below
            // from overflowing.
            if (config_.period_millis >= static_cast<std::uint64_t>(room.count()))
                timer.expires_at(std::chrono::steady_clock::time_point::max());
            else
                timer.expires_at(now + std::chrono::milliseconds(config_.period_millis));

            auto stop = shutdown_.cancelled();
            auto next = event_ready(receiver);
            auto elapsed = timer.async_wait(boost::asio::use_awaitable);
            // The result's index follows the order of the operands: 0 the stop, 1 an event, 2 the
            // timer. The assertion below holds the three alternatives flat, which the index checks
            // rely on.
            auto turn = std::move(stop) || std::move(next) || std::move(elapsed);
            auto outcome = co_await std::move(turn);
            static_assert(std::variant_size_v<decltype(outcome)> == 3);

            if (outcome.index() == 0) {
                log::info(kTarget, "Notification service stopped");
                break;
            }
            if (outcome.index() == 1) {
                auto taken = receiver.try_recv();
                // A wake-up may find nothing to take; the loop then simply waits again.
                if (!taken) continue;
                auto& received = *taken;
                if (auto* event = std::get_if<Event>(&received)) {
                    if (log::enabled(log::Level::Debug, kTarget))
                        log::debug(kTarget, "Received database event: {}", event->debug());
                    buffer.push_back(std::move(*event));
                    // The size is checked after the event is added, so a batch_size of 0 or 1
                    // sends each event by itself. The stop is noticed only after the send has
                    // ended.
                    if (buffer.size() >= config_.batch_size) co_await send_events_batch(client, buffer);
                } else {
                    log::warn(kTarget, "Database event channel lagged for {} messages",
                              std::get<db::event::Lagged>(received).missed);
                }
            } else if (!buffer.empty()) {
                co_await send_events_batch(client, buffer);
            } else {
                log::trace(kTarget, "No events to send");
            }
        }
        log::info(kTarget, "Notification service stopped");
        // The buffer, the receiver and the client go here; buffered events are not sent.
    }
    log::info(kTarget, "Notification service stopped");
}

boost::asio::awaitable<void> Service::send_events_batch(HttpClient& client, std::vector<Event>& buffer) {
    log::debug(kTarget, "Sending events batch of size {}", buffer.size());
    std::vector<NotificationEventPayload> batch;
    batch.reserve(buffer.size());
    // The events' texts are moved out, so the buffer is cleared right away and is empty for the
    // next batch whatever becomes of this one.
    for (auto& event : buffer) batch.push_back(NotificationEventPayload::from(std::move(event)));
    buffer.clear();
    auto body = serialize_batch(batch);
    if (!body) {
        log::warn(kTarget, "Failed to serialize events to JSON: {}", body.error());
        co_return;
    }
    auto sent = co_await send_events(client, std::move(*body));
    if (!sent) log::warn(kTarget, "Failed to send events: {}", sent.error());
}

// The error result covers a missing URL and a failed exchange. An answer outside 200 to 299 is
// logged here and still returns success, so the caller does not log it twice.
boost::asio::awaitable<tl::expected<void, std::string>> Service::send_events(HttpClient& client, std::string body) {
    if (!url_) co_return tl::unexpected(std::string("invalid notification URL"));
    // Taken now because the body is moved into the request before the size is logged. The
    // signature below reads the body before that move too.
    const std::size_t length = body.size();
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-type", "application/json"},
        {"X-HMAC", sign(config_.hmac_key.expose(), url_->as_string(), body)},
    };
    auto response = co_await client.post(*url_, std::move(headers), std::move(body));
    if (!response) co_return tl::unexpected(std::move(response.error().text));
    if (response->status >= 200 && response->status <= 299)
        log::debug(kTarget, "Successfully sent {} bytes to notification service", length);
    else
        log::error(kTarget, "Failed to POST events: status {} {}", response->status, response->reason);
    co_return tl::expected<void, std::string>{};
}

void start_notification_service(const boost::asio::any_io_executor& executor, Config config, ShutdownToken shutdown) {
    auto service = std::make_shared<Service>(std::move(config), std::move(shutdown));
    // The lambda holds the shared pointer, so the service lives as long as its coroutine. The
    // catch is what gets a failure into the log, since a detached coroutine's exception is
    // otherwise dropped.
    boost::asio::co_spawn(
        executor, [service]() -> boost::asio::awaitable<void> {
            try {
                co_await service->start();
            } catch (const std::exception& e) {
                log::error(kTarget, "Notification service failed: {}", e.what());
            }
        },
        boost::asio::detached);
    log::info(kTarget, "Subscribed to database events with custom config");
}

}  // namespace quelm_controller::app::notification
