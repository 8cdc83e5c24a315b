/*
 * Answers token requests on loopback from state held in memory, so that a test can script an
 * identity service and then inspect what it was asked. Each accepted connection gets a coroutine
 * that reads a request, has it logged and judged in one step under the mutex, and then applies the
 * chosen misbehaviour before it writes the answer. The identity port and the optional control port
 * each run an io_context on a thread of their own and share the log, tokens and behaviours.
 * Stopping discards just the listening part, so that state and the port number outlast a restart.
 */
#include "quelm/testing/fake_identity.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace quelm_testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Kind = IdentityRequestKind;

// Compares names exactly, so `name` must be in lower case, as handle() stores them. An absent
// header and one with an empty value give the same result; has_header() tells them apart.
std::string IdentitySeenRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return {};
}

bool IdentitySeenRequest::has_header(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// State shared by the caller's threads, the identity thread and the control thread. `options` and
// `tls` are filled in before the first thread starts and are only read after that, so they need no
// lock.
struct FakeIdentity::Impl {
    FakeIdentityOptions options;
    // Empty for plain HTTP; accept_loop() and url() choose the scheme by whether it holds a value.
    std::optional<asio::ssl::context> tls;
    unsigned short port = 0;

    // Guards the log, behaviours, tokens, revocations and held timers. It is not recursive: code
    // that holds it must not call a method that locks it again.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<IdentitySeenRequest> seen;
    // A behaviour stays in force for its kind until another one replaces it.
    std::map<Kind, IdentityBehaviour> behaviours;
    std::map<std::string, IdentityUserToken> user_tokens;
    std::set<std::string> service_tokens;
    // Holds user and service tokens alike. A revoked token also stays in its own container, so
    // validity is membership there and absence here.
    std::set<std::string> revoked;
    std::vector<std::string> issued;  // service tokens in issue order
    // Counts on over stop() and start(), so a restarted service does not issue an earlier token
    // again.
    std::uint64_t next_token = 1;
    // Requests held until release_held(): the count of releases so far, and the timers that the
    // held answers wait on (cancelled by the next release).
    std::uint64_t releases = 0;
    std::vector<std::shared_ptr<asio::steady_timer>> held;

    // The listening part, made anew by start().
    struct Running {
        // Declared first and so destroyed last, because the acceptor refers to it. The thread must
        // be joined before a Running is destroyed, since destroying a joinable std::thread ends
        // the program.
        asio::io_context io;
        tcp::acceptor acceptor{io};
        std::thread thread;
    };
    std::unique_ptr<Running> running;
    std::unique_ptr<Running> control;
    FakeIdentity* owner = nullptr;

    // Only "Default" has an id that differs from its name, "default"; a domain "Lab" gets "Lab"
    // for both.
    static nlohmann::json domain_json(const std::string& domain) {
        return {{"id", domain == "Default" ? "default" : domain}, {"name", domain}};
    }

    // Builds the answer body for user and service tokens alike. The expiry is passed on as given
    // and not compared with the clock, so a token with a past expiry still gets a normal answer
    // and the client has to judge it.
    nlohmann::json token_body(const IdentityUserToken& t) const {
        nlohmann::json token = {
            {"methods", {"password"}},
            {"user", {{"domain", domain_json(options.domain)}, {"id", t.user_id}, {"name", t.user_name},
                      {"password_expires_at", nullptr}}},
            {"audit_ids", {"fake-audit"}},
            {"expires_at", t.expires_at},
            {"issued_at", "2026-01-01T00:00:00.000000Z"},
            {"is_domain", false},
        };
        nlohmann::json roles = nlohmann::json::array();
        // Role ids come from the position in the list: {"admin", "reader"} gives "role-0" and
        // "role-1". The same role name can therefore have different ids in two tokens.
        for (std::size_t i = 0; i < t.roles.size(); ++i)
            roles.push_back({{"id", "role-" + std::to_string(i)}, {"name", t.roles[i]}});
        // An unscoped token carries neither a project nor roles.
        if (t.project) {
            token["roles"] = roles;
            // The project id is made from its name: "admin" becomes "admin-id".
            token["project"] = {{"domain", domain_json(options.domain)}, {"id", *t.project + "-id"}, {"name", *t.project}};
        }
        return {{"token", token}};
    }

    // Accepts the user by id, or by name together with a domain. The at() calls throw on a missing
    // field or a wrong JSON type, and the catch turns that into a plain mismatch, so a badly
    // shaped body is refused like a wrong password.
    bool password_matches(const nlohmann::json& body) const {
        try {
            const auto& identity = body.at("auth").at("identity");
            // Only the first method is looked at; an empty list makes at(0) throw and so fails the
            // match.
            if (identity.at("methods").at(0) != "password") return false;
            const auto& user = identity.at("password").at("user");
            if (user.at("password") != options.password) return false;
            // An id settles the matter alone: a name or domain sent beside it is not compared.
            if (user.contains("id")) return user.at("id") == options.user_id;
            if (user.at("name") != options.user_name) return false;
            const auto& domain = user.at("domain");
            // A domain id is compared with the derived id, so for the domain "Default" the request
            // must send the id "default" or the name "Default".
            if (domain.contains("id")) return domain.at("id") == domain_json(options.domain).at("id");
            return domain.at("name") == options.domain;
        } catch (const std::exception&) {
            return false;
        }
    }

    // The caller must hold the mutex, as handle() does.
    bool valid_service(const std::string& token) const { return service_tokens.count(token) && !revoked.count(token); }

    using Response = http::response<http::string_body>;

    // The 11 is Beast's notation for HTTP/1.1. An answer without a body carries no content type.
    static Response answer(unsigned status, std::string body = {}) {
        Response r{static_cast<http::status>(status), 11};
        if (!body.empty()) r.set(http::field::content_type, "application/json");
        r.body() = std::move(body);
        return r;
    }

    // Records the request and works out its answer; `behaviour` is what applies to it and
    // `release` the count of releases when it arrived.
    Response handle(const http::request<http::string_body>& request, IdentityBehaviour& behaviour,
                    std::uint64_t& release) {
        IdentitySeenRequest s;
        s.method = std::string(request.method_string());
        std::string target(request.target());
        // Without a '?', find gives npos, and substr(0, npos) takes the whole target as the path.
        auto q = target.find('?');
        s.path = target.substr(0, q);
        if (q != std::string::npos) s.query = target.substr(q + 1);
        for (const auto& f : request) {
            std::string name(f.name_string());
            // The cast to unsigned char matters because std::tolower is undefined for negative
            // char values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            s.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        s.body = request.body();
        s.at = std::chrono::steady_clock::now();
        // Only the last 12 characters count, so "/v3/auth/tokens" matches, and so does any other
        // prefix.
        const bool tokens_path = s.path.size() >= 12 && s.path.compare(s.path.size() - 12, 12, "/auth/tokens") == 0;
        const std::string auth = s.header("x-auth-token"), subject = s.header("x-subject-token");
        // A check is a self check when both token headers are equal. That includes both being
        // absent, which then gets 401 because an empty string is not an issued token. Other
        // methods on this path keep the kind Other and end in 404.
        if (tokens_path && s.method == "POST") s.kind = Kind::Issue;
        else if (tokens_path && s.method == "GET") s.kind = auth == subject ? Kind::SelfCheck : Kind::UserCheck;

        // Held until the return, so logging, choosing the behaviour and judging the tokens are one
        // step: a revocation comes wholly before or wholly after a request.
        std::unique_lock lock(mutex);
        seen.push_back(s);
        // Waiters learn of the request before its answer is sent, so a test can wait for the
        // arrival of a request that is held or never answered.
        changed.notify_all();
        // operator[] enters a default behaviour for a kind that has none, which means the normal
        // answer.
        behaviour = behaviours[s.kind];
        release = releases;
        // Comes before any token work, so an issue request with a forced status creates no token.
        // serve() still applies hold, never_answer and delay to this answer.
        if (behaviour.status) return answer(behaviour.status);
        switch (s.kind) {
            case Kind::Issue: {
                // With exceptions turned off, text that is not JSON comes back as a discarded
                // value and leads to the 401 below.
                nlohmann::json body = nlohmann::json::parse(s.body, nullptr, false);
                if (body.is_discarded() || !password_matches(body))
                    return answer(401, R"({"error":{"code":401,"message":"The request you have made requires authentication.","title":"Unauthorized"}})");
                // On port 5000 the first token is "svc-1-5000" and the next "svc-2-5000"; the port
                // keeps tokens of fakes on different ports apart.
                std::string token = "svc-" + std::to_string(next_token++) + "-" + std::to_string(port);
                service_tokens.insert(token);
                issued.push_back(token);
                IdentityUserToken info;
                info.user_id = options.user_id;
                info.user_name = options.user_name;
                // The token is already registered here, so it is valid and listed even if the
                // client gets a malformed body or no token header.
                Response r = answer(201, behaviour.malformed_body ? std::string(R"({"nottoken":{}})") : token_body(info).dump());
                if (!behaviour.without_subject_token) r.set("X-Subject-Token", token);
                return r;
            }
            case Kind::SelfCheck:
            case Kind::UserCheck: {
                // The asking token is judged before the subject, so a revoked service token gets
                // 401 in a self check, not 404.
                if (!valid_service(auth))
                    return answer(401, R"({"error":{"code":401,"message":"The request you have made requires authentication.","title":"Unauthorized"}})");
                if (behaviour.malformed_body) return answer(200, R"({"nottoken":{}})");
                // Service tokens can be checked as subjects too; they report the service account
                // with the default roles and project. A revoked one fails here and ends in the 404
                // below.
                if (valid_service(subject)) {
                    IdentityUserToken info;
                    info.user_id = options.user_id;
                    info.user_name = options.user_name;
                    return answer(200, token_body(info).dump());
                }
                auto it = user_tokens.find(subject);
                if (it == user_tokens.end() || revoked.count(subject))
                    return answer(404, R"({"error":{"code":404,"message":"Could not find token.","title":"Not Found"}})");
                return answer(200, token_body(it->second).dump());
            }
            case Kind::Other: break;
        }
        return answer(404);
    }

    // Serves the identity port, or with `control` the control port.
    template <typename Stream>
    asio::awaitable<void> serve(Stream stream, bool control = false) {
        // Lives across requests because a read may already take in bytes of the next request on
        // the connection.
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            // The end of the connection also arrives as an error; leaving the coroutine destroys
            // the stream and closes the socket.
            if (ec) co_return;
            IdentityBehaviour behaviour;
            std::uint64_t release = 0;
            // The answer is fixed here, before any waiting, so later revocations or behaviour
            // changes do not alter it. The control port leaves `behaviour` at its defaults and so
            // is never held or delayed.
            Response response = control ? control_answer(request) : handle(request, behaviour, release);
            auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor);
            if (behaviour.hold) {
                // Serves as a gate rather than a clock: release_held() cancels it, and the hour is
                // only an upper limit.
                auto gate = std::make_shared<asio::steady_timer>(executor, std::chrono::hours(1));
                bool wait = false;
                {
                    std::lock_guard lock(mutex);
                    // A release may come between handle() and this lock. If the request arrived at
                    // count 3 and the count is now 4, it has been released already and must not
                    // wait for the next one.
                    if (releases == release) {
                        held.push_back(gate);
                        wait = true;
                    }
                }
                // Cancelling sets `ec`; it is ignored here because it just means that the gate
                // opened, and the write below sets it anew.
                if (wait) co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            if (behaviour.never_answer) {
                // Holds the connection without an answer for up to an hour, then closes it; stop()
                // ends it sooner.
                timer.expires_after(std::chrono::hours(1));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            if (behaviour.delay.count() > 0) {
                timer.expires_after(behaviour.delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            response.keep_alive(request.keep_alive());
            // Sets Content-Length, without which a client on a kept connection could not tell
            // where the answer ends.
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !request.keep_alive()) co_return;
        }
    }

    // Starts one coroutine per connection on the same io_context, so a connection that waits does
    // not block the others. The control port is plain HTTP even when the identity port uses TLS.
    asio::awaitable<void> accept_loop(Running& r, bool control = false) {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await r.acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (control) {
                asio::co_spawn(r.io, serve(beast::tcp_stream(std::move(socket)), true), asio::detached);
            } else if (tls) {
                asio::co_spawn(r.io, serve_tls(std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(r.io, serve(beast::tcp_stream(std::move(socket))), asio::detached);
            }
        }
    }

    asio::awaitable<void> serve_tls(tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // A failed handshake just drops the connection; no request is logged for it.
        if (!ec) co_await serve(std::move(stream));
    }

    static const char* kind_name(Kind k) {
        switch (k) {
            case Kind::Issue: return "issue";
            case Kind::SelfCheck: return "self_check";
            case Kind::UserCheck: return "user_check";
            case Kind::Other: return "other";
        }
        return "other";
    }

    // One request of the control port.
    Response control_answer(const http::request<http::string_body>& request) {
        const std::string target(request.target());
        const std::string method(request.method_string());
        try {
            // An empty body counts as an empty object, so operations without arguments need none.
            // Invalid JSON throws and ends in the 400 below.
            const nlohmann::json body = request.body().empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body());
            if (target == "/requests" && method == "GET") {
                nlohmann::json list = nlohmann::json::array();
                // Works on a copy of the log, so the mutex is not held while the JSON is built.
                for (const auto& r : owner->requests()) {
                    nlohmann::json headers = nlohmann::json::object();
                    // Of a repeated header the last value is shown here, whereas header() returns
                    // the first.
                    for (const auto& [n, v] : r.headers) headers[n] = v;
                    list.push_back({{"kind", kind_name(r.kind)}, {"method", r.method}, {"path", r.path},
                                    {"query", r.query}, {"headers", headers}, {"body", r.body}});
                }
                return answer(200, nlohmann::json{{"requests", list}}.dump());
            }
            if (target == "/requests" && method == "DELETE") {
                owner->clear_requests();
                return answer(200, "{}");
            }
            if (target == "/tokens" && method == "POST") {
                IdentityUserToken info;
                if (body.contains("roles")) info.roles = body.at("roles").get<std::vector<std::string>>();
                // A missing project keeps the default "admin"; an explicit null makes the token
                // unscoped, and its roles are then left out of answers.
                if (body.contains("project"))
                    info.project = body.at("project").is_null() ? std::nullopt
                                                                : std::optional<std::string>(body.at("project").get<std::string>());
                if (body.contains("expires_at")) info.expires_at = body.at("expires_at").get<std::string>();
                owner->add_user_token(body.at("token").get<std::string>(), info);
                return answer(200, "{}");
            }
            if (target == "/revoke" && method == "POST") {
                // With "service" true, a "token" in the same body is ignored.
                if (body.value("service", false)) owner->revoke_service_tokens();
                else owner->revoke(body.at("token").get<std::string>());
                return answer(200, "{}");
            }
            if (target == "/behaviours" && method == "POST") {
                const std::string k = body.at("kind").get<std::string>();
                Kind kind = k == "issue" ? Kind::Issue : k == "self_check" ? Kind::SelfCheck : k == "user_check" ? Kind::UserCheck : Kind::Other;
                // "other" is refused as well, since it maps to the same value as an unknown name.
                if (kind == Kind::Other) throw std::runtime_error("unknown kind " + k);
                // Absent fields take their defaults and the whole behaviour is replaced, so
                // {"kind":"issue"} alone brings back normal answers.
                IdentityBehaviour b;
                b.status = body.value("status", 0u);
                b.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
                b.never_answer = body.value("never_answer", false);
                b.malformed_body = body.value("malformed_body", false);
                b.without_subject_token = body.value("without_subject_token", false);
                b.hold = body.value("hold", false);
                owner->set_behaviour(kind, b);
                return answer(200, "{}");
            }
            // Stopping from the identity port's own thread would join itself: done here on
            // the control port's thread.
            if (target == "/release" && method == "POST") {
                owner->release_held();
                return answer(200, "{}");
            }
            if (target == "/stop" && method == "POST") {
                stop();
                return answer(200, "{}");
            }
            if (target == "/start" && method == "POST") {
                start();
                return answer(200, "{}");
            }
            return answer(404, R"({"error":"no such control operation"})");
        } catch (const std::exception& e) {
            return answer(400, nlohmann::json{{"error", e.what()}}.dump());
        }
    }

    // Listens on 127.0.0.1:`at_port` and serves on a thread of its own.
    std::unique_ptr<Running> listen(unsigned short at_port, bool control_port) {
        auto r = std::make_unique<Running>();
        tcp::endpoint at(asio::ip::make_address("127.0.0.1"), at_port);
        r->acceptor.open(at.protocol());
        // Lets start() bind the same port again while closed connections from before still linger
        // in the system.
        r->acceptor.set_option(tcp::acceptor::reuse_address(true));
        r->acceptor.bind(at);
        r->acceptor.listen();
        // Must come before the thread starts, because run() returns at once when the io_context
        // has no work.
        asio::co_spawn(r->io, accept_loop(*r, control_port), asio::detached);
        // The Running stays at the same address when its unique_ptr moves, so the thread and the
        // accept loop may refer to it until stop() joins.
        Running* raw = r.get();
        r->thread = std::thread([raw] { raw->io.run(); });
        return r;
    }

    unsigned short start_control(unsigned short control_port) {
        control = listen(control_port, true);
        return control->acceptor.local_endpoint().port();
    }

    void start() {
        if (running) return;
        running = listen(port, false);
        // Keeps the port actually bound: if 0 led to 40001, a later start() listens on 40001 again
        // and url() stays right.
        port = running->acceptor.local_endpoint().port();
    }

    void stop() {
        if (!running) return;
        // Makes run() return without finishing pending work. Only after the join may the
        // io_context be destroyed, which drops the suspended coroutines and with them their
        // sockets.
        running->io.stop();
        running->thread.join();
        {
            // The held answers' timers go before the io_context they belong to.
            std::lock_guard lock(mutex);
            held.clear();
        }
        running.reset();
    }

    void release_held() {
        std::vector<std::shared_ptr<asio::steady_timer>> woken;
        {
            std::lock_guard lock(mutex);
            // Counts even when nothing is held, so that a request judged but not yet in `held`
            // sees that it was released.
            ++releases;
            woken.swap(held);
        }
        // A timer is cancelled on its own io_context's thread.
        for (auto& gate : woken) asio::post(gate->get_executor(), [gate] { gate->cancel(); });
    }
};

// The server starts last, because its thread reads the options and the TLS context as soon as a
// client connects. The PKI is used only here.
FakeIdentity::FakeIdentity(FakeIdentityOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->options = std::move(options);
    impl_->port = impl_->options.port;
    if (impl_->options.pki) {
        impl_->tls.emplace(asio::ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(impl_->options.pki->server_cert_pem));
        impl_->tls->use_private_key(asio::buffer(impl_->options.pki->server_key_pem), asio::ssl::context::pem);
    }
    impl_->start();
}

FakeIdentity::~FakeIdentity() {
    // The control thread goes first, since it could otherwise call start() or stop() while the
    // identity port is being taken down.
    if (impl_->control) {
        impl_->control->io.stop();
        impl_->control->thread.join();
    }
    impl_->stop();
}

unsigned short FakeIdentity::start_control(unsigned short port) { return impl_->start_control(port); }

unsigned short FakeIdentity::port() const { return impl_->port; }

std::string FakeIdentity::url() const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + "/v3";
}

void FakeIdentity::stop() { impl_->stop(); }
void FakeIdentity::start() { impl_->start(); }

// Replaces the data of a token already known. It does not lift a revocation, which is kept apart
// from the token.
void FakeIdentity::add_user_token(std::string token, IdentityUserToken info) {
    std::lock_guard lock(impl_->mutex);
    impl_->user_tokens[std::move(token)] = std::move(info);
}

void FakeIdentity::revoke(const std::string& token) {
    std::lock_guard lock(impl_->mutex);
    impl_->revoked.insert(token);
}

// Covers the tokens issued so far; one issued afterwards has a new number and is valid.
void FakeIdentity::revoke_service_tokens() {
    std::lock_guard lock(impl_->mutex);
    for (const auto& t : impl_->service_tokens) impl_->revoked.insert(t);
}

// Lists tokens in issue order, revoked ones included.
std::vector<std::string> FakeIdentity::service_tokens() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->issued;
}

// Applies to requests that arrive from now on; those already judged keep the behaviour they were
// given.
void FakeIdentity::set_behaviour(IdentityRequestKind kind, IdentityBehaviour behaviour) {
    std::lock_guard lock(impl_->mutex);
    impl_->behaviours[kind] = behaviour;
}

void FakeIdentity::release_held() { impl_->release_held(); }

std::vector<IdentitySeenRequest> FakeIdentity::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::size_t FakeIdentity::count(IdentityRequestKind kind) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->seen.begin(), impl_->seen.end(), [&](const auto& s) { return s.kind == kind; }));
}

void FakeIdentity::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.clear();
}

// `done` runs with the mutex held, so it must not call methods of this object that lock it, such
// as count(). It is tried at once and again after each new request.
bool FakeIdentity::wait_until(const std::function<bool(const std::vector<IdentitySeenRequest>&)>& done,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->seen); });
}

// Counts what is in the log since it was last cleared; more than `n` also satisfies it, and 0 is
// met at once.
bool FakeIdentity::wait_for(IdentityRequestKind kind, std::size_t n, std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const auto& seen) {
            return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(),
                                                          [&](const auto& s) { return s.kind == kind; })) >= n;
        },
        timeout);
}

}  // namespace quelm_testing
