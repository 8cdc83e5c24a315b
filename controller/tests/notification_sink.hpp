// A webhook sink for the tests: an HTTP (or HTTPS) server on 127.0.0.1 that records every
// request and answers with the status a test chooses, or never answers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quelm_controller::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A CA and a server certificate for 127.0.0.1 signed by it, made fresh for each test.
struct TestPki {
    std::string ca_pem, server_cert_pem, server_key_pem;

    static TestPki make() {
        TestPki out;
        EVP_PKEY* ca_key = EVP_EC_gen("P-256");
        EVP_PKEY* server_key = EVP_EC_gen("P-256");
        X509* ca = certificate(ca_key, nullptr, ca_key, "quelm test CA", true);
        X509* server = certificate(server_key, ca, ca_key, "127.0.0.1", false);
        out.ca_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca); });
        out.server_cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server); });
        out.server_key_pem =
            pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, server_key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(server);
        X509_free(ca);
        EVP_PKEY_free(server_key);
        EVP_PKEY_free(ca_key);
        return out;
    }

private:
    static X509* certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn, bool is_ca) {
        static long serial = 1;
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(x, ext, -1);
            X509_EXTENSION_free(ext);
        };
        if (is_ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            add(NID_subject_key_identifier, "hash");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_subject_alt_name, "IP:127.0.0.1");
            add(NID_ext_key_usage, "serverAuth");
        }
        X509_sign(x, issuer_key, EVP_sha256());
        return x;
    }
    template <typename Write>
    static std::string pem(Write write) {
        BIO* b = BIO_new(BIO_s_mem());
        write(b);
        char* data = nullptr;
        long n = BIO_get_mem_data(b, &data);
        std::string text(data, static_cast<std::size_t>(n));
        BIO_free(b);
        return text;
    }
};

struct SeenRequest {
    std::string method, target, content_type, hmac, body;
    std::chrono::steady_clock::time_point at;
};

class WebhookSink {
public:
    // `status(i)` answers the i-th request (from 0); 0 means never answer it.
    explicit WebhookSink(std::function<unsigned(std::size_t)> status = [](std::size_t) { return 200u; },
                         const TestPki* pki = nullptr)
        : status_(std::move(status)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if (pki) {
            tls_.emplace(asio::ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(pki->server_cert_pem));
            tls_->use_private_key(asio::buffer(pki->server_key_pem), asio::ssl::context::pem);
        }
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~WebhookSink() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }

    std::vector<SeenRequest> requests() {
        std::lock_guard l(mutex_);
        return seen_;
    }
    // Waits until `n` requests arrived; false when the time is up first.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock l(mutex_);
        return cv_.wait_for(l, timeout, [&] { return seen_.size() >= n; });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            if (tls_) asio::co_spawn(io_, serve_tls(std::move(socket)), asio::detached);
            else asio::co_spawn(io_, serve(beast::tcp_stream(std::move(socket))), asio::detached);
        }
    }
    asio::awaitable<void> serve_tls(asio::ip::tcp::socket socket) {
        beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_);
        boost::system::error_code ec;
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await serve(std::move(stream));
    }
    template <typename Stream>
    asio::awaitable<void> serve(Stream stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            std::size_t index;
            {
                std::lock_guard l(mutex_);
                index = seen_.size();
                seen_.push_back({std::string(request.method_string()), std::string(request.target()),
                                 std::string(request["Content-type"]), std::string(request["X-HMAC"]), request.body(),
                                 std::chrono::steady_clock::now()});
            }
            cv_.notify_all();
            const unsigned status = status_(index);
            if (status == 0) {
                asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::hours(1));
                co_await hold.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            http::response<http::string_body> response{static_cast<http::status>(status), 11};
            response.body() = "ignored";
            response.keep_alive(request.keep_alive());
            response.prepare_payload();
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || !request.keep_alive()) co_return;
        }
    }

    std::function<unsigned(std::size_t)> status_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::optional<asio::ssl::context> tls_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SeenRequest> seen_;
};

}  // namespace quelm_controller::test
