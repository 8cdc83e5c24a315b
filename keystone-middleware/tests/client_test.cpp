// The identity-service client against the fake identity service: the service token, user
// checks with their re-authentication, time limits, the cache and TLS.
#include "quelm/keystone/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <future>
#include <thread>

#include "quelm/testing/fake_identity.hpp"
#include "quelm/testing/log_capture.hpp"
#include "quelm/testing/runtime.hpp"

namespace keystone_middleware::client {
namespace {

using namespace std::chrono_literals;
using quelm_testing::FakeIdentity;
using quelm_testing::IdentityBehaviour;
using quelm_testing::IdentityRequestKind;
using quelm_testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;
using Outcome = middleware::Validation;

config::auth::KeystoneConfig service_config(const std::string& url) {
    using namespace api::models;
    return config::auth::KeystoneConfig{
        url,
        config::auth::AuthType{V3PasswordAuth{User{User::Name{"quelm", Domain{Domain::Name{"Default"}}}},
                                              SecretString("service-password")}},
        Scope{Scope::Project{Project{Project::Name{"admin", Domain{Domain::Id{"default"}}}}}}};
}

config::ConnectionConfig connection(std::uint64_t timeout_secs = 30, std::uint32_t nanos = 0) {
    config::ConnectionConfig c;
    c.timeout = {timeout_secs, nanos};
    c.require_https = false;
    return c;
}

std::vector<unsigned char> der_of(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::vector<unsigned char> out(der, der + n);
    OPENSSL_free(der);
    X509_free(cert);
    BIO_free(bio);
    return out;
}

// The client's lines down to TRACE.
constexpr const char* kClientLog = "keystone_middleware=trace";

// How long a test waits for the service token's start-up requests, which take milliseconds on
// an idle machine: generous, for a loaded one; the wait ends as soon as they are done.
constexpr auto kStartUp = 20s;

struct Started {
    std::shared_ptr<KeystoneClient> client;
};

Started start(quelm_testing::Runtime& rt, const std::string& url, config::ConnectionConfig conn = connection(),
              std::optional<config::CacheConfig> cache = config::CacheConfig{},
              std::chrono::milliseconds period = std::chrono::hours(1)) {
    auto client = KeystoneClient::try_new(service_config(url), cache, std::move(conn));
    EXPECT_TRUE(client) << client.error().display();
    return {KeystoneClient::with_reauthentication(std::move(*client), rt.executor(), period)};
}

// start() into `started`, then waits until the loop's two start-up runs are over: both
// self-checks of the service token have arrived and an authentication of the test's own has
// succeeded (it joins the run still in flight, or checks the token once more). Until then a run
// under way may still renew the token, or answer a check that the test caused with the verdict
// it reached before.
::testing::AssertionResult started_up(Started& started, quelm_testing::Runtime& rt, FakeIdentity& fake,
                                      config::ConnectionConfig conn = connection(),
                                      std::optional<config::CacheConfig> cache = config::CacheConfig{},
                                      std::chrono::milliseconds period = std::chrono::hours(1)) {
    const auto before = fake.count(IdentityRequestKind::SelfCheck);
    started = start(rt, fake.url(), std::move(conn), std::move(cache), period);
    if (!started.client) return ::testing::AssertionFailure() << "no client";
    if (!fake.wait_for(IdentityRequestKind::SelfCheck, before + 2, kStartUp))
        return ::testing::AssertionFailure() << "the two start-up self-checks did not come";
    const auto client = started.client;
    if (!quelm_testing::eventually([&] { return rt.run(client->authenticate()).has_value(); }, kStartUp, 50ms))
        return ::testing::AssertionFailure() << "no authentication succeeded";
    return ::testing::AssertionSuccess();
}

Outcome validate(quelm_testing::Runtime& rt, const std::shared_ptr<KeystoneClient>& client, std::string token) {
    return rt.run([client, token]() -> boost::asio::awaitable<Outcome> {
        std::string t = token;
        co_return co_await client->validate_token(std::move(t));
    });
}

bool found(const Outcome& o) { return std::holds_alternative<api::token::TokenInfo>(o); }
std::string error_text(const Outcome& o) {
    auto* e = std::get_if<KeystoneError>(&o);
    return e ? e->display() : "";
}

TEST(TokenEndpoint, PathSegmentsAndQuery) {
    struct Row {
        const char* auth_url;
        const char* endpoint;
    };
    for (const Row& row : {Row{"http://h/identity", "http://h/identity/auth/tokens?nocatalog"},
                           Row{"http://h/identity/", "http://h/identity/auth/tokens?nocatalog"},
                           Row{"http://h:5000/v3?x=1#f", "http://h:5000/v3/auth/tokens?nocatalog"},
                           Row{"https://h", "https://h/auth/tokens?nocatalog"}}) {
        auto e = token_endpoint(row.auth_url);
        ASSERT_TRUE(e) << row.auth_url;
        EXPECT_EQ(e->as_string(), row.endpoint);
    }
    auto opaque = KeystoneClient::try_new(service_config("mailto:someone@example.com"), std::nullopt, connection());
    ASSERT_FALSE(opaque);
    EXPECT_EQ(opaque.error().display(), "OpenStack SDK error: Invalid base url in config: Can't be a base");
}

TEST(KeystoneClient, StartUpIssuesTheServiceTokenThenChecksItEveryPeriodWithoutLoggingSecrets) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    LogCapture log(kClientLog);
    constexpr std::chrono::milliseconds kPeriod = 1s;
    const auto began = std::chrono::steady_clock::now();
    auto started = start(rt, fake.url(), connection(), config::CacheConfig{}, kPeriod);
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, 2, kStartUp));
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, 3, kStartUp));
    fake.add_user_token("user-token-1");
    EXPECT_TRUE(found(validate(rt, started.client, "user-token-1")));
    started.client.reset();
    const auto out = log.text();

    const auto seen = fake.requests();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[0].kind, IdentityRequestKind::Issue);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v3/auth/tokens");
    EXPECT_EQ(seen[0].query, "nocatalog");
    EXPECT_EQ(seen[0].body,
              R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"name":"quelm","domain":{"name":"Default"},)"
              R"("password":"service-password"}}},"scope":{"project":{"name":"admin","domain":{"id":"default"}}}}})");
    const std::string token = fake.service_tokens().at(0);
    for (std::size_t i : {1u, 2u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].kind, IdentityRequestKind::SelfCheck);
        EXPECT_EQ(seen[i].header("x-auth-token"), token);
        EXPECT_EQ(seen[i].header("x-subject-token"), token);
        EXPECT_EQ(seen[i].header("openstack-identity-access-rules"), "1.0");
        EXPECT_EQ(seen[i].query, "nocatalog");
    }
    // The second self-check follows the first at once, the third a period after the loop
    // started, which was after `began` (building a client, which loads the system's roots, and
    // the start-up runs take part of that period, the more so on a loaded machine).
    EXPECT_LT(seen[2].at - seen[1].at, kPeriod / 2);
    EXPECT_GE(seen[3].at - began, kPeriod);
    EXPECT_EQ(fake.count(IdentityRequestKind::Issue), 1u);
    EXPECT_THAT(out, Not(HasSubstr("service-password")));
    EXPECT_THAT(out, Not(HasSubstr(token)));
    EXPECT_THAT(out, Not(HasSubstr("user-token-1")));
}

TEST(KeystoneClient, RevokedServiceTokenIsReissuedOnceFor50ConcurrentChecks) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    Started started;
    ASSERT_TRUE(started_up(started, rt, fake));
    fake.revoke_service_tokens();
    std::vector<std::future<Outcome>> answers;
    for (int i = 0; i < 50; ++i) {
        const std::string token = "admin-" + std::to_string(i);
        fake.add_user_token(token);
        auto client = started.client;
        answers.push_back(rt.start([client, token]() -> boost::asio::awaitable<Outcome> {
            std::string t = token;
            co_return co_await client->validate_token(std::move(t));
        }));
    }
    for (auto& a : answers) EXPECT_TRUE(found(a.get()));
    EXPECT_EQ(fake.count(IdentityRequestKind::Issue), 2u);
}

// An authentication already under way (the test's own here, standing for the loop's) has sent
// its self-check of the service token, and Keystone has found the token valid; the answer is
// held. Then the token is revoked, and checks rejected for it go to re-authenticate and join that
// authentication. It must not keep the token that they saw rejected: one new token is issued,
// and every check succeeds with it at its second attempt.
TEST(KeystoneClient, ChecksRejectedWhileASelfCheckFoundTheTokenValidGetOneNewToken) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    Started started;
    ASSERT_TRUE(started_up(started, rt, fake));
    const auto client = started.client;
    const auto issued = fake.count(IdentityRequestKind::Issue);
    const auto self_checks = fake.count(IdentityRequestKind::SelfCheck);
    fake.set_behaviour(IdentityRequestKind::SelfCheck, IdentityBehaviour{.hold = true});
    auto in_flight = rt.start([client]() { return client->authenticate(); });
    ASSERT_TRUE(fake.wait_for(IdentityRequestKind::SelfCheck, self_checks + 1, kStartUp));
    // That self-check was judged on arrival: valid. The new token's self-check answers at once.
    fake.revoke_service_tokens();
    fake.set_behaviour(IdentityRequestKind::SelfCheck, {});
    LogCapture log(kClientLog);
    constexpr int kChecks = 20;
    std::vector<std::future<Outcome>> answers;
    for (int i = 0; i < kChecks; ++i) {
        const std::string token = "held-" + std::to_string(i);
        fake.add_user_token(token);
        answers.push_back(rt.start([client, token]() -> boost::asio::awaitable<Outcome> {
            std::string t = token;
            co_return co_await client->validate_token(std::move(t));
        }));
    }
    // Every check was rejected and is about to join the held authentication: it logs the line
    // and joins a few steps later, with no wait between. The pause lets the last ones join; one
    // that came only after the release would start an authentication of its own, which finds the
    // token revoked, and so pass without the fix too (never fail with it).
    ASSERT_TRUE(log.wait_for("DEBUG keystone_middleware::client: Trying to reauthenticate", kChecks, kStartUp));
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(in_flight.wait_for(0s), std::future_status::timeout);
    fake.release_held();

    const auto authenticated = in_flight.get();
    EXPECT_TRUE(authenticated) << authenticated.error().display();
    for (auto& a : answers) {
        const auto outcome = a.get();
        EXPECT_TRUE(found(outcome)) << error_text(outcome);
    }
    const auto out = log.text();
    EXPECT_EQ(fake.count(IdentityRequestKind::Issue), issued + 1);
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 2u * kChecks);
    const auto tokens = fake.service_tokens();
    ASSERT_EQ(tokens.size(), issued + 1);
    const auto seen = fake.requests();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [&](const auto& r) {
                                return r.kind == IdentityRequestKind::UserCheck && r.header("x-auth-token") == tokens.back();
                            }),
              kChecks);
    EXPECT_EQ(out.find("Invalid or missing middleware auth token"), std::string::npos);
}

TEST(KeystoneClient, TwoRejectionsOfTheServiceTokenEndTheCheckWithoutAThird) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    Started started;
    ASSERT_TRUE(started_up(started, rt, fake));
    fake.set_behaviour(IdentityRequestKind::UserCheck, IdentityBehaviour{.status = 401});
    fake.add_user_token("u");
    LogCapture log(kClientLog);
    auto outcome = validate(rt, started.client, "u");
    const auto out = log.text();
    EXPECT_EQ(error_text(outcome), "OpenStack SDK error: Token validation failed: Unknown error: `Invalid or missing "
                                   "middleware auth token`");
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 2u);
    EXPECT_THAT(out, HasSubstr("ERROR keystone_middleware::client: Invalid or missing middleware auth token"));
    EXPECT_THAT(out, HasSubstr("DEBUG keystone_middleware::client: Trying to reauthenticate"));
    EXPECT_THAT(out, HasSubstr("err_str=Token validation failed: Unknown error: `Invalid or missing middleware auth token`"));
}

TEST(KeystoneClient, CheckStatusesAndBodies) {
    struct Row {
        const char* name;
        IdentityBehaviour behaviour;
        std::string error;  // empty: found
    };
    const std::vector<Row> rows = {
        {"403", IdentityBehaviour{.status = 403},
         "OpenStack SDK error: Token validation failed: Unknown error: `Keystone authentication request failed with "
         "status: 403 Forbidden`"},
        {"500", IdentityBehaviour{.status = 500},
         "OpenStack SDK error: Token validation failed: Unknown error: `Keystone authentication request failed with "
         "status: 500 Internal Server Error`"},
        {"200 without token", IdentityBehaviour{.malformed_body = true},
         "OpenStack SDK error: Token validation failed: Unknown error: `Failed to parse response: missing field `token` "
         "at line 1 column 15`"},
    };
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    Started started;
    ASSERT_TRUE(started_up(started, rt, fake, connection(), std::nullopt));
    fake.add_user_token("u");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.set_behaviour(IdentityRequestKind::UserCheck, row.behaviour);
        EXPECT_EQ(error_text(validate(rt, started.client, "u")), row.error);
    }
    fake.set_behaviour(IdentityRequestKind::UserCheck, {});
    EXPECT_TRUE(std::holds_alternative<middleware::TokenInvalid>(validate(rt, started.client, "unknown")));
    // A line feed cannot be a header value: nothing is sent.
    const auto before = fake.requests().size();
    EXPECT_EQ(error_text(validate(rt, started.client, "a\nb")),
              "OpenStack SDK error: Token validation failed: Unknown error: `InvalidHeaderValue`");
    EXPECT_EQ(fake.requests().size(), before);
    // The empty token is sent as an empty value.
    EXPECT_TRUE(std::holds_alternative<middleware::TokenInvalid>(validate(rt, started.client, "")));
    const auto last = fake.requests().back();
    EXPECT_TRUE(last.has_header("x-subject-token"));
    EXPECT_EQ(last.header("x-subject-token"), "");
}

TEST(KeystoneClient, TimeLimits) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    fake.add_user_token("u");
    {
        // The limit bounds the start-up requests too, and a loaded machine can make one miss
        // it: the loop then tries again a period later, not an hour later.
        Started started;
        ASSERT_TRUE(started_up(started, rt, fake, connection(0, 300'000'000), config::CacheConfig{}, 300ms));
        fake.set_behaviour(IdentityRequestKind::UserCheck, IdentityBehaviour{.delay = 2s});
        LogCapture log(kClientLog);
        const auto t0 = std::chrono::steady_clock::now();
        auto outcome = validate(rt, started.client, "u");
        const auto took = std::chrono::steady_clock::now() - t0;
        const auto out = log.text();
        EXPECT_EQ(error_text(outcome), "Timeout waiting for token validation");
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 1500ms);
        EXPECT_THAT(out, HasSubstr("ERROR keystone_middleware::client: Timeout waiting for token validation: deadline has elapsed"));
        EXPECT_THAT(out, HasSubstr("err_str=Token validation failed: keystone auth timeout"));
    }
    fake.set_behaviour(IdentityRequestKind::UserCheck, {});
    {
        // A limit of 0 bounds user checks only: the service token is still issued.
        Started started;
        ASSERT_TRUE(started_up(started, rt, fake, connection(0)));
        EXPECT_EQ(error_text(validate(rt, started.client, "u")), "Timeout waiting for token validation");
    }
    {
        // An identity service that accepts and never answers the issue: failure after about the limit.
        fake.set_behaviour(IdentityRequestKind::Issue, IdentityBehaviour{.never_answer = true});
        auto started = start(rt, fake.url(), connection(0, 500'000'000));
        const auto t0 = std::chrono::steady_clock::now();
        auto outcome = validate(rt, started.client, "u");
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_THAT(error_text(outcome), HasSubstr("Failed to reauthenticate OpenStack SDK error: Failed to send request: "));
        EXPECT_THAT(error_text(outcome), HasSubstr("timed out"));
        EXPECT_LT(took, 1500ms);
    }
}

TEST(KeystoneClient, DownAtStartThenUpOnTheSamePort) {
    FakeIdentity fake;
    fake.stop();
    fake.add_user_token("u");
    quelm_testing::Runtime rt;
    LogCapture log(kClientLog);
    auto started = start(rt, fake.url(), connection(), config::CacheConfig{}, 300ms);
    const std::string warn = "WARN  keystone_middleware::client: Failed to update Keystone client during reauthentication: "
                             "OpenStack SDK error: Failed to send request: error connecting: ";
    // Twice at once, then once a period.
    EXPECT_TRUE(log.wait_for(warn, 3, kStartUp));
    EXPECT_THAT(error_text(validate(rt, started.client, "u")),
                HasSubstr("Failed to reauthenticate OpenStack SDK error: Failed to send request: error connecting: "));
    fake.start();
    EXPECT_TRUE(found(validate(rt, started.client, "u")));
    started.client.reset();
}

TEST(KeystoneClient, CacheCollapsesChecksAndIsOptional) {
    FakeIdentity fake;
    quelm_testing::Runtime rt;
    fake.add_user_token("t");
    fake.set_behaviour(IdentityRequestKind::UserCheck, IdentityBehaviour{.delay = 100ms});
    {
        Started started;
        ASSERT_TRUE(started_up(started, rt, fake));
        std::vector<std::future<Outcome>> answers;
        for (int i = 0; i < 50; ++i) {
            auto client = started.client;
            answers.push_back(rt.start([client]() -> boost::asio::awaitable<Outcome> {
                std::string t = "t";
                co_return co_await client->validate_token(std::move(t));
            }));
        }
        for (auto& a : answers) EXPECT_TRUE(found(a.get()));
        EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 1u);
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(found(validate(rt, started.client, "t")));
        EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 1u);
    }
    fake.clear_requests();
    Started uncached;
    ASSERT_TRUE(started_up(uncached, rt, fake, connection(), std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(found(validate(rt, uncached.client, "t")));
    EXPECT_EQ(fake.count(IdentityRequestKind::UserCheck), 3u);
}

TEST(KeystoneClient, Tls) {
    const auto pki = quelm_testing::TestPki::make();
    quelm_testing::FakeIdentityOptions options;
    options.pki = &pki;
    FakeIdentity fake(options);
    fake.add_user_token("u");
    quelm_testing::Runtime rt;
    auto with_ca = connection();
    with_ca.certificates = std::vector<config::Certificate>{config::Certificate{der_of(pki.ca_pem)}};
    with_ca.require_https = true;
    EXPECT_TRUE(found(validate(rt, start(rt, fake.url(), with_ca).client, "u")));

    auto without = connection();
    EXPECT_THAT(error_text(validate(rt, start(rt, fake.url(), without).client, "u")),
                HasSubstr("Failed to reauthenticate OpenStack SDK error: Failed to send request: TLS handshake failed"));

    auto unverified = connection();
    unverified.verify = false;
    EXPECT_TRUE(found(validate(rt, start(rt, fake.url(), unverified).client, "u")));

    // Plain http under require_https: nothing is sent.
    FakeIdentity plain;
    plain.add_user_token("u");
    auto https_only = connection();
    https_only.require_https = true;
    EXPECT_THAT(error_text(validate(rt, start(rt, plain.url(), https_only).client, "u")),
                HasSubstr("Failed to send request: URL scheme is not allowed"));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace keystone_middleware::client
