// Absolute URLs, parsed and serialised by the rules of the WHATWG URL Standard.
//
// The special schemes (http, https, ws, wss, ftp, file) get their host normalised
// (lower case, IPv4 forms such as "127.1" written as four numbers, IPv6 compressed in
// brackets), their default port dropped and an empty path written as "/". Other
// schemes (postgres, postgresql, sqlite, ...) keep their host as written; a URL without
// "//" after the scheme has an opaque path and serialises unchanged, as
// "sqlite::memory:?cache=shared" and "localhost:5123" (scheme "localhost") do.
//
// Host names must be ASCII (after percent-decoding); an internationalised name is
// refused as "invalid international domain name".
//
// A password never reaches a display text: masked() and mask_password() write "***"
// in its place, and every parse error quotes its input masked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace quelm_common::url {

enum class ParseErrorKind {
    RelativeUrlWithoutBase,  // "relative URL without a base"
    EmptyHost,               // "empty host"
    InvalidPort,             // "invalid port number"
    InvalidIpv4Address,      // "invalid IPv4 address"
    InvalidIpv6Address,      // "invalid IPv6 address"
    InvalidDomainCharacter,  // "invalid domain character"
    InvalidInternationalDomainName,  // "invalid international domain name"
};

struct ParseError {
    ParseErrorKind kind;
    std::string masked_input;  // the text that was given, password masked

    // The error's name, e.g. "empty host".
    std::string_view name() const;
    // The name, ": " and the quoted input: empty host: "http://u:***@/".
    std::string message() const;
};

enum class HostKind { Domain, Ipv4, Ipv6, Opaque };

class Url {
public:
    static tl::expected<Url, ParseError> parse(std::string_view text);

    // The serialised URL, e.g. "https://example.com/" for "HTTPS://Example.COM:443".
    const std::string& as_string() const { return serialization_; }
    // The serialisation with the password replaced by "***".
    std::string masked() const;

    // Lower case, without the ":".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    // Percent-encoded as in the serialisation; empty when there is none.
    const std::string& username() const { return username_; }
    // Percent-encoded; nothing when the URL has no (or an empty) password.
    std::optional<std::string_view> password() const;
    // The serialised host ("[::1]" for IPv6); nothing when the URL has no host. May be
    // empty ("file:///x", "postgres:///db").
    const std::optional<std::string>& host() const { return host_; }
    HostKind host_kind() const { return host_kind_; }
    // The port written in the URL, unless it is the scheme's default.
    std::optional<uint16_t> port() const { return port_; }
    std::optional<uint16_t> port_or_known_default() const;
    // The serialised path: "/a/b", "" or, for an opaque path, the text after the scheme.
    const std::string& path() const { return path_; }
    bool has_opaque_path() const { return opaque_path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // The query read as application/x-www-form-urlencoded name-value pairs, in order, by the
    // query reader's decoder (bytes that are not UTF-8 become U+FFFD).
    std::vector<std::pair<std::string, std::string>> query_pairs() const;

    friend bool operator==(const Url& a, const Url& b) { return a.serialization_ == b.serialization_; }

private:
    friend class Parser;

    std::string serialization_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<std::string> host_;
    HostKind host_kind_ = HostKind::Opaque;
    std::optional<uint16_t> port_;
    std::string path_;
    bool opaque_path_ = false;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The text with the password of its user information replaced by "***". Works on any
// text, also one that is not a valid URL, for log lines and error messages.
std::string mask_password(std::string_view text);

// The text percent-encoded as one path segment: every byte but the unreserved ones
// (letters, digits, "-", ".", "_", "~") as %XX, so that "/", "?", "#" and "%" stay inside
// the segment. "." and ".." still name dot segments, encoded or not: callers refuse them.
std::string encode_path_segment(std::string_view text);

// Percent-decodes the text; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);

// The host of an absolute URL as it serialises (a domain, an IPv4 address, an IPv6
// address in brackets); the whole text when it is no absolute URL or has no host.
std::string host_or_text(std::string_view text);

}  // namespace quelm_common::url
