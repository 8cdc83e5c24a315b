/*
 * Serves the fake node's control port: one background thread runs an io_context, on which an
 * accept loop starts a coroutine per connection. A session reads a request, lets the handler call
 * the node directly and build a status with a JSON body, writes that back, and repeats while the
 * connection is kept alive. With a single thread, requests are handled one at a time. The node is
 * held by reference throughout, so it must outlive the server. The blocking client at the end
 * shares no state with the server and opens a connection of its own for each request.
 */
#include "quelm/testing/fake_node_control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <thread>

namespace quelm_testing::fake_node {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// The defaults, 200 with an empty object, are what a command without a result answers through
// "return {}".
struct Reply {
    http::status status = http::status::ok;
    json body = json::object();
};

Reply bad_request(const std::string& text) { return {http::status::bad_request, {{"error", text}}}; }

// Returns the first value of `name` in the query, exactly as written: percent escapes are not
// decoded. For "/events?a=1&subscriber=c1" the loop skips "a=1" and returns "c1". A missing name
// gives an empty string, which the node takes as "all subscribers".
std::string query_value(std::string_view target, std::string_view name) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        // Without an '=' the first substr yields the whole pair, so the second test is needed to
        // pass over a bare "subscriber".
        if (pair.substr(0, eq) == name && eq != std::string_view::npos) return std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return {};
}

// The kinds of body are tried in a fixed order and the first that matches is the only one applied:
// a body with both "refuse_subscriptions" and "auto_complete" changes just the refusal. A value of
// the wrong JSON type throws, which the handler turns into a 400.
Reply set_behaviour(FakeNode& node, const json& body) {
    // A reset covers scripted answers, auto-completion and refusals; the call log and the known
    // tasks stay.
    if (body.value("reset", false)) {
        node.reset_answers();
        node.set_auto_complete(std::nullopt);
        node.set_subscription_refusal(std::nullopt);
        return {};
    }
    if (body.contains("refuse_subscriptions")) {
        const json& refuse = body["refuse_subscriptions"];
        if (refuse.is_null())
            node.set_subscription_refusal(std::nullopt);
        else
            node.set_subscription_refusal(Refusal{refuse.value("code", 14), refuse.value("message", "")});
        return {};
    }
    if (body.contains("auto_complete")) {
        const json& ac = body["auto_complete"];
        if (ac.is_null()) {
            node.set_auto_complete(std::nullopt);
        } else {
            node.set_auto_complete(std::chrono::milliseconds(ac.value("delay_ms", 0)), ac.value("message", "done"));
        }
        return {};
    }
    Answer answer;
    answer.code = body.value("code", 0);
    answer.message = body.value("message", "");
    answer.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
    // The response is kept as JSON text, since the message type it must fit is known only when a
    // call is answered.
    if (body.contains("response")) answer.response_json = body["response"].dump();
    answer.no_message = body.value("no_message", false);
    if (body.contains("raw_response")) answer.raw_response = body["raw_response"].get<std::string>();
    if (body.contains("initial_metadata"))
        answer.initial_metadata = body["initial_metadata"].get<std::map<std::string, std::string>>();
    if (body.contains("trailing_metadata"))
        answer.trailing_metadata = body["trailing_metadata"].get<std::map<std::string, std::string>>();
    // Without a "method" the answer is stored under "*", the fallback for operations that have no
    // answer of their own.
    node.set_answer(body.value("method", "*"), std::move(answer));
    return {};
}

// Routes a request by method and path, without the query. Any exception, from the JSON parser or
// from a missing or mistyped field, becomes a 400 with its text, so a bad request does not end the
// session.
Reply handle(FakeNode& node, const ExtraRoutes& extra, const http::request<http::string_body>& request) {
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    bool get = request.method() == http::verb::get, post = request.method() == http::verb::post;
    try {
        // A POST body is parsed before the path is looked at, so malformed JSON answers 400 on any
        // path, including those of the extra routes. An empty body counts as {}, which lets
        // /streams/end go without one.
        json body = post && !request.body().empty() ? json::parse(request.body()) : json::object();
        if (get && path == "/health") return {http::status::ok, {{"grpc_port", node.port()}, {"node_id", node.node_id()}}};
        if (get && path == "/records") return {http::status::ok, json::parse(node.records_json())};
        if (get && path == "/calls") {
            json calls = json::array();
            for (const auto& call : node.calls())
                calls.push_back({{"method", call.method}, {"metadata", call.metadata},
                                 {"request", json::parse(call.request_json)}});
            return {http::status::ok, {{"calls", calls}}};
        }
        if (request.method() == http::verb::delete_ && path == "/calls") {
            node.clear_calls();
            return {};
        }
        if (get && path == "/subscribers") return {http::status::ok, {{"subscribers", node.subscribers()}}};
        if (post && path == "/events") {
            // The raw text is passed on rather than `body`, because the node parses it by
            // protobuf's JSON rules.
            auto delivered = node.push_event_json(request.body(), query_value(target, "subscriber"));
            if (!delivered) return bad_request(delivered.error());
            return {http::status::ok, {{"delivered", *delivered}}};
        }
        if (post && path == "/streams/end") {
            node.end_streams(body.value("code", 0), body.value("message", ""), query_value(target, "subscriber"));
            return {};
        }
        if (post && path == "/tasks") {
            std::string uuid = body.at("uuid").get<std::string>();
            if (body.value("not_found", false))
                node.set_task(uuid, std::nullopt);
            else
                node.set_task(uuid, TaskAnswer{body.value("state", 2), body.value("result", 0), body.value("message", "")});
            return {};
        }
        if (post && path == "/behaviours") return set_behaviour(node, body);
        // Extra routes are asked last and cannot replace a built-in endpoint. Their body must be
        // JSON, as it is parsed here and written out again by the session.
        if (extra) {
            if (auto answer = extra(std::string(request.method_string()), path, request.body()))
                return {static_cast<http::status>(answer->status), json::parse(answer->body)};
        }
    } catch (const std::exception& e) {
        return bad_request(e.what());
    }
    return {http::status::not_found, {{"error", "no such control endpoint"}}};
}

// Takes the socket by value, so the coroutine frame owns it for as long as the connection lasts;
// node and routes are references and must outlive the frame.
asio::awaitable<void> session(FakeNode& node, const ExtraRoutes& extra, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Lives across requests, because a read may already have taken in the first bytes of the next
    // one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        auto [read_error, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (read_error) break;
        Reply reply = handle(node, extra, request);
        http::response<http::string_body> response(reply.status, request.version());
        response.set(http::field::content_type, "application/json");
        response.body() = reply.body.dump();
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so it must come after the body is filled in. On a
        // kept-alive connection the client finds the end of the answer by it.
        response.prepare_payload();
        auto [write_error, m] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (write_error || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    // Closes the sending side once the answers are out; an error here means the peer has already
    // gone and changes nothing.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(FakeNode& node, const ExtraRoutes& extra, tcp::acceptor& acceptor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (error) {
            // Closing the acceptor aborts the pending accept with this error, which ends the loop.
            if (error == asio::error::operation_aborted) co_return;
            continue;
        }
        asio::co_spawn(acceptor.get_executor(), session(node, extra, std::move(socket)), asio::detached);
    }
}

}  // namespace

// `io` comes first so that it is destroyed last: the acceptor is bound to it, and suspended
// sessions are freed with it.
struct ControlServer::Impl {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    ExtraRoutes extra;
    int port = 0;
    std::thread thread;
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
    // The acceptor belongs to the I/O thread, so it is closed there. stop() then makes run()
    // return even with sessions open, and the join keeps `impl_` alive until the posted handler
    // has run.
    asio::post(impl_->io, [this] {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        impl_->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

tl::expected<std::unique_ptr<ControlServer>, std::string> ControlServer::start(FakeNode& node, int port, ExtraRoutes extra) {
    auto impl = std::make_unique<Impl>();
    impl->extra = std::move(extra);
    beast::error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    impl->acceptor.open(endpoint.protocol(), error);
    // Each step runs only if the ones before it succeeded, so `error` holds the first failure.
    if (!error) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return tl::unexpected("fake node control port: " + error.message());
    // Asks the socket for its port, since with port 0 the system chose it in bind().
    impl->port = impl->acceptor.local_endpoint().port();
    // The loop keeps references into `*impl`. They stay valid when the unique_ptr is moved into
    // the server, as the object itself does not move.
    asio::co_spawn(impl->io, accept_loop(node, impl->extra, impl->acceptor), asio::detached);
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

int ControlServer::port() const { return impl_->port; }

// Any complete HTTP answer is a result, a 400 or 404 included; only failures such as a refused
// connection come back as the error text.
tl::expected<HttpReply, std::string> control_request(int port, const std::string& method, const std::string& target,
                                                     const std::string& body) {
    try {
        asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(10));
        stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
        http::request<http::string_body> request(http::string_to_verb(method), target, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::content_type, "application/json");
        request.body() = body;
        // Asks the server to end the session after this one answer.
        request.keep_alive(false);
        request.prepare_payload();
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        return HttpReply{static_cast<int>(response.result_int()), response.body()};
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

}  // namespace quelm_testing::fake_node
