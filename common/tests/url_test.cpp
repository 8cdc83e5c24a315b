#include "quelm/common/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quelm_common::url;

struct SerialiseCase {
    const char* text;
    const char* serialised;
};

TEST(UrlParse, SerialisesByTheStandard) {
    const SerialiseCase cases[] = {
        // Opaque forms round-trip unchanged.
        {"sqlite::memory:?cache=shared", "sqlite::memory:?cache=shared"},
        {"sqlite:quelm.db?mode=rwc", "sqlite:quelm.db?mode=rwc"},
        {"localhost:5123", "localhost:5123"},
        {"mailto:Ops@Example.com", "mailto:Ops@Example.com"},
        // Other schemes keep host case and every port.
        {"postgres://u:secret@db.example:5432/quelm?sslmode=disable",
         "postgres://u:secret@db.example:5432/quelm?sslmode=disable"},
        {"POSTGRESQL://User@HOST/db", "postgresql://User@HOST/db"},
        {"postgres://h", "postgres://h"},
        {"sqlite:///var/lib/quelm.db", "sqlite:///var/lib/quelm.db"},
        {"postgres://h/?q='x'", "postgres://h/?q='x'"},
        {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        // Special schemes: lower case, default port dropped, empty path "/".
        {"HTTPS://Example.COM:443", "https://example.com/"},
        {"http://example.com:80/", "http://example.com/"},
        {"http://example.com:/", "http://example.com/"},
        {"ws://h:80", "ws://h/"},
        {"http://example.com:8080/a/../b/./c/%2e%2E/d", "http://example.com:8080/b/d"},
        {"http://h/a/..", "http://h/"},
        {"http:example.com", "http://example.com/"},
        {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        {" \thttp://exa\tmple.com/\n ", "http://example.com/"},
        {"http://%41.com", "http://a.com/"},
        {"http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
        {"https://example.com/?q='x'", "https://example.com/?q=%27x%27"},
        {"http://example.com/\xc3\xa9?\xc3\xa9#\xc3\xa9", "http://example.com/%C3%A9?%C3%A9#%C3%A9"},
        {"http://user:pa:ss@h", "http://user:pa%3Ass@h/"},
        {"http://a@b@c/", "http://a%40b@c/"},
        {"http://@h/", "http://h/"},
        // IPv4 forms.
        {"http://127.1/", "http://127.0.0.1/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://0177.0.0.1", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://192.168.0.1./", "http://192.168.0.1/"},
        // IPv6 forms, compressed at the first longest zero run.
        {"http://[0:0:0:0:0:0:0:1]:8080/x", "http://[::1]:8080/x"},
        {"http://[2001:DB8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
        {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7:8]/"},
        {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        {"postgres://[::1]:5432/db", "postgres://[::1]:5432/db"},
        // file URLs.
        {"file:///etc/hosts", "file:///etc/hosts"},
        {"file://localhost/etc", "file:///etc"},
        {"file:/c|/x/../..", "file:///c:/"},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url) << c.text << ": " << url.error().message();
        EXPECT_EQ(url->as_string(), c.serialised) << c.text;
        // Serialising is idempotent.
        auto again = Url::parse(url->as_string());
        ASSERT_TRUE(again) << url->as_string();
        EXPECT_EQ(again->as_string(), c.serialised);
    }
}

TEST(UrlParse, ComponentsOfADatabaseUrl) {
    auto url = Url::parse("postgres://quelm:s%40cret@db.example:6432/quelm_db?sslmode=require&application_name=a+b%21");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "postgres");
    EXPECT_FALSE(url->is_special());
    EXPECT_EQ(url->username(), "quelm");
    ASSERT_TRUE(url->password());
    EXPECT_EQ(*url->password(), "s%40cret");
    EXPECT_EQ(percent_decode(*url->password()), "s@cret");
    EXPECT_EQ(url->host(), "db.example");
    EXPECT_EQ(url->host_kind(), HostKind::Opaque);
    EXPECT_EQ(url->port(), 6432);
    EXPECT_EQ(url->path(), "/quelm_db");
    EXPECT_FALSE(url->fragment());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(url->query_pairs(), (Pairs{{"sslmode", "require"}, {"application_name", "a b!"}}));

    auto memory = Url::parse("sqlite::memory:?cache=shared");
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->scheme(), "sqlite");
    EXPECT_TRUE(memory->has_opaque_path());
    EXPECT_EQ(memory->path(), ":memory:");
    EXPECT_FALSE(memory->host());
    EXPECT_FALSE(memory->port());
    EXPECT_EQ(memory->query_pairs(), (Pairs{{"cache", "shared"}}));

    auto odd = Url::parse("postgres://h/db?flag&=v&&x=1=2&%zz=%4");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->query_pairs(), (Pairs{{"flag", ""}, {"", "v"}, {"x", "1=2"}, {"%zz", "%4"}}));

    auto web = Url::parse("HTTPS://[::1]");
    ASSERT_TRUE(web);
    EXPECT_EQ(web->host_kind(), HostKind::Ipv6);
    EXPECT_FALSE(web->port());
    EXPECT_EQ(web->port_or_known_default(), 443);
    EXPECT_FALSE(web->password());
}

TEST(UrlParse, RefusalsNameTheErrorAndQuoteTheTextWithoutItsPassword) {
    const SerialiseCase cases[] = {
        {"", "relative URL without a base: \"\""},
        {"example.com/path", "relative URL without a base: \"example.com/path\""},
        {"127.0.0.1:8080", "relative URL without a base: \"127.0.0.1:8080\""},
        {"//u:secret@host/x", "relative URL without a base: \"//u:***@host/x\""},
        {"1http://x", "relative URL without a base: \"1http://x\""},
        {"http://", "empty host: \"http://\""},
        {"http://u:secret@/", "empty host: \"http://u:***@/\""},
        {"postgres://u:secret@", "empty host: \"postgres://u:***@\""},
        {"postgres://:5432/db", "empty host: \"postgres://:5432/db\""},
        {"http://%2e%2E%2f/", "invalid domain character: \"http://%2e%2E%2f/\""},
        {"http://h:99999/", "invalid port number: \"http://h:99999/\""},
        {"http://h:65536/", "invalid port number: \"http://h:65536/\""},
        {"http://h:12a/", "invalid port number: \"http://h:12a/\""},
        {"postgres://u:secret@h:port/db", "invalid port number: \"postgres://u:***@h:port/db\""},
        {"http://1.2.3.256/", "invalid IPv4 address: \"http://1.2.3.256/\""},
        {"http://1.2.3.4.5/", "invalid IPv4 address: \"http://1.2.3.4.5/\""},
        {"http://foo.09/", "invalid IPv4 address: \"http://foo.09/\""},
        {"http://4294967296/", "invalid IPv4 address: \"http://4294967296/\""},
        {"http://[::1/", "invalid IPv6 address: \"http://[::1/\""},
        {"http://[1:2:3]/", "invalid IPv6 address: \"http://[1:2:3]/\""},
        {"http://[::1]x/", "invalid IPv6 address: \"http://[::1]x/\""},
        {"http://[1::2::3]/", "invalid IPv6 address: \"http://[1::2::3]/\""},
        {"http://[::1.2.3]/", "invalid IPv6 address: \"http://[::1.2.3]/\""},
        {"http://a b/", "invalid domain character: \"http://a b/\""},
        {"http://ex%00ample/", "invalid domain character: \"http://ex%00ample/\""},
        {"postgres://ho st/db", "invalid domain character: \"postgres://ho st/db\""},
        {"http://b\xc3\xbc" "cher.de/", "invalid international domain name: \"http://b\xc3\xbc" "cher.de/\""},
    };
    for (const auto& c : cases) {
        auto url = Url::parse(c.text);
        ASSERT_FALSE(url) << c.text << " read as " << url->as_string();
        EXPECT_EQ(url.error().message(), c.serialised) << c.text;
    }
}

TEST(UrlMask, PasswordsBecomeThreeAsterisks) {
    const SerialiseCase cases[] = {
        {"postgres://u:secret@h/db", "postgres://u:***@h/db"},
        {"postgres://u@h/db", "postgres://u@h/db"},
        {"postgres://u:@h/db", "postgres://u:@h/db"},
        {"postgres://u:p@ss@h:x/db", "postgres://u:***@h:x/db"},
        {"http://u:secret@h/a@b", "http://u:***@h/a@b"},
        {"postgres://h/db?user=u:p@x", "postgres://h/db?user=u:p@x"},
        {"//u:secret@h", "//u:***@h"},
        {"  postgres://u:secret@h", "  postgres://u:***@h"},
        {"post\tgres://u:sec\tret@h", "post\tgres://u:***@h"},
        {"sqlite::memory:?cache=shared", "sqlite::memory:?cache=shared"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_password(c.text), c.serialised) << c.text;

    auto url = Url::parse("postgres://u:secret@h/db");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->masked(), "postgres://u:***@h/db");
    EXPECT_EQ(url->as_string(), "postgres://u:secret@h/db");
    auto odd = Url::parse("http://a@b:c:d@h/");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->masked(), "http://a%40b:***@h/");
}

TEST(UrlHost, HostOfAUrlOrTheWholeText) {
    const SerialiseCase cases[] = {
        {"http://10.0.0.5:9090", "10.0.0.5"},
        {"http://127.1:50051", "127.0.0.1"},
        {"https://[0::1]:443/", "[::1]"},
        {"http://Node-1.Example.COM:50051/", "node-1.example.com"},
        {"http://u:p@node/x", "node"},
        {"localhost:5123", "localhost:5123"},
        {"10.0.0.5:50051", "10.0.0.5:50051"},
        {"not a url", "not a url"},
        {"http://[::1", "http://[::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(host_or_text(c.text), c.serialised) << c.text;
}

}  // namespace
