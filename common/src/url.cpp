/*
 * Parses absolute URLs into their parts and a normalised text, and masks passwords in text meant
 * for display. Url::parse hands the text to Parser::run, a state machine that reads the cleaned
 * input byte by byte, collects pieces in a buffer, sends the host through parse_host and at last
 * builds the serialization from the parts. parse_host chooses between the IPv6, opaque, IPv4 and
 * domain forms. On failure Url::parse pairs the error kind with the input after mask_password,
 * which scans the raw text itself because there are no parsed parts to work from.
 */
#include "quelm/common/url.hpp"

#include "quelm/common/serde/query.hpp"

#include <array>
#include <cstddef>

namespace quelm_common::url {

namespace {

constexpr std::string_view kMask = "***";

using Unexpected = tl::unexpected<ParseErrorKind>;

// --- character classes -------------------------------------------------------------

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Changes ASCII letters alone, whatever the locale; bytes from 0x80 up pass unchanged.
unsigned char to_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
// The caller must have checked is_hex first. 'C' is lowered to 'c', and 'c' - 'a' + 10 gives 12.
int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return to_lower(c) - 'a' + 10;
}

bool is_scheme_char(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// The percent-encode sets of the standard, each a superset of the one before.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// '%' is in none of the sets, so escapes already in the input pass through: "%20" stays "%20" and
// does not become "%2520". Controls, DEL and bytes from 0x80 up are encoded under every set, which
// keeps encoded output within printable ASCII.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0Control: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path: return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
    }
    return true;
}

void append_percent(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    // The high four bits come first: 0x2F is written as "%2F".
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) append_percent(out, c);
    else out += static_cast<char>(c);
}

std::string encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) append_encoded(out, c, set);
    return out;
}

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Meant for hosts that are already percent-decoded. '%' is refused here but not by
// is_forbidden_host, because opaque hosts keep their escapes undecoded.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// --- schemes -----------------------------------------------------------------------

struct Special {
    std::string_view scheme;
    std::optional<uint16_t> port;
};

// The names are lower case and special_scheme compares them exactly, so a scheme must be
// lower-cased before the lookup. "file" is special yet has no default port.
constexpr std::array<Special, 6> kSpecial{{
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// The pointer refers to the static table and so stays valid. nullptr means the scheme is not
// special, which is how Parser::run tells the two kinds apart.
const Special* special_scheme(std::string_view scheme) {
    for (const auto& s : kSpecial) {
        if (s.scheme == scheme) return &s;
    }
    return nullptr;
}

// --- hosts -------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading "0" or hexadecimal with
// "0x". Values too large for 32 bits come back as UINT64_MAX.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        // A bare "0x" has no digits left after this and counts as 0.
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        // "017" is therefore 15, while "08" fails because 8 is not an octal digit.
        s.remove_prefix(1);
    }
    uint64_t value = 0;
    for (unsigned char c : s) {
        unsigned digit;
        if (radix == 16 && is_hex(c)) {
            digit = static_cast<unsigned>(hex_value(c));
        } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
            digit = static_cast<unsigned>(c - '0');
        } else {
            return std::nullopt;
        }
        // The cap is tested before multiplying, so the product stays below 2^45 and cannot wrap.
        // Once the value is UINT64_MAX it is above the cap itself and stays there, while the
        // remaining characters are still checked.
        value = value > (uint64_t{1} << 40) ? UINT64_MAX : value * radix + digit;
    }
    return value;
}

// Gives at least one part, even for empty input, so callers may use back() unchecked. "a." gives
// "a" and an empty part. The views point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as numeric too.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Plain digits count even where ipv4_number would refuse them. A host such as "a.09" is thus
    // sent to parse_ipv4 and rejected, instead of passing as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

tl::expected<uint32_t, ParseErrorKind> parse_ipv4(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Unexpected(ParseErrorKind::InvalidIpv4Address);
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return Unexpected(ParseErrorKind::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return Unexpected(ParseErrorKind::InvalidIpv4Address);
    }
    const unsigned remaining = 5 - static_cast<unsigned>(numbers.size());
    // With n parts the last may use 5 - n bytes. For "1.2.3" that is two bytes, so it must be
    // below 65536. The 64-bit constant is needed since a single part shifts by 32.
    if (numbers.back() >= (uint64_t{1} << (8 * remaining))) return Unexpected(ParseErrorKind::InvalidIpv4Address);
    uint64_t address = numbers.back();
    // The first part goes to the top byte: "1.2.3" gives 1 << 24 plus 2 << 16 plus 3, which is
    // 1.2.0.3.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

std::string serialize_ipv4(uint32_t address) {
    return std::to_string(address >> 24) + '.' + std::to_string(address >> 16 & 0xFF) + '.' +
           std::to_string(address >> 8 & 0xFF) + '.' + std::to_string(address & 0xFF);
}

using Ipv6 = std::array<uint16_t, 8>;

// Takes the text between the brackets. Pieces are stored from the left as they are read, and
// compress remembers the index just after "::"; the pieces behind it are moved to the right end
// once the total is known.
tl::expected<Ipv6, ParseErrorKind> parse_ipv6(std::string_view in) {
    const Unexpected failure(ParseErrorKind::InvalidIpv6Address);
    Ipv6 address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    // Reading past the end gives -1, so the look-ahead below needs no separate bounds checks.
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return failure;
        p += 2;
        // "::" uses up one piece, which stays zero, so it stands for at least one zero piece.
        compress = ++piece;
    }
    while (at(p) != -1) {
        // Input is left although all eight pieces are filled.
        if (piece == 8) return failure;
        if (at(p) == ':') {
            // A second "::" would leave it open how many zeros each one stands for.
            if (compress) return failure;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last two pieces.
            if (length == 0) return failure;
            // The digits before the dot were read as hexadecimal. Go back to their start and read
            // them again as decimal.
            p -= length;
            // The IPv4 part needs two free pieces, so it can begin at piece 6 at the latest.
            if (piece > 6) return failure;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return failure;
                    }
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return failure;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    const int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A digit after a leading zero is refused: "0" is accepted here, "01" is
                        // not.
                        return failure;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return failure;
                    ++p;
                }
                // Two decimal numbers share one piece: 1.2 becomes 0x0102. The piece index
                // therefore moves on after the second and the fourth number.
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure;
            // Leaves the outer loop, so that value, which holds the first number read as
            // hexadecimal, is not stored as a piece.
            break;
        }
        if (at(p) == ':') {
            ++p;
            // A single trailing colon, as in "1:", is an error. In "1::" the next character is the
            // second colon, which the top of the loop handles.
            if (at(p) == -1) return failure;
        } else if (at(p) != -1) {
            return failure;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    if (compress) {
        // Counts the pieces read after "::". For "::1" compress is 1 and piece is 2, so one swap
        // moves the 1 from index 1 to index 7 and leaves zeros before it.
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6& address) {
    // Compress the first longest run of two or more zero pieces.
    std::optional<size_t> compress;
    // Starting at 1 means a lone zero piece is never compressed, and the strict comparison below
    // keeps the first of equally long runs.
    size_t best = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore_zero = false;
    for (size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0) continue;
        ignore_zero = false;
        if (compress == i) {
            // Behind an earlier piece one colon has already been written, so one more makes "::".
            // At the start both are needed. 1:0:0:2:0:0:0:3 comes out as "[1:0:0:2::3]".
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = address[i] >> shift & 0xF;
            // Leading zero digits are dropped but the last digit is always written: 0x00A0 gives
            // "a0" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                out += kHex[digit];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

struct ParsedHost {
    std::string text;
    HostKind kind;
};

// Brackets select IPv6 for any scheme. Otherwise a non-special scheme gets an opaque host, which
// may be empty, and a special one gets an IPv4 address or a lower-cased domain, which may not.
tl::expected<ParsedHost, ParseErrorKind> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return Unexpected(ParseErrorKind::InvalidIpv6Address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return Unexpected(address.error());
        return ParsedHost{serialize_ipv6(*address), HostKind::Ipv6};
    }
    if (!special) {
        for (unsigned char c : input) {
            if (is_forbidden_host(c)) return Unexpected(ParseErrorKind::InvalidDomainCharacter);
        }
        // Escapes stay as written and case is kept; only controls and bytes outside printable
        // ASCII are encoded.
        return ParsedHost{encode(input, EncodeSet::C0Control), HostKind::Opaque};
    }
    // Decoding comes before the checks, so an escaped separator such as "%2F" is refused like a
    // plain '/', and escaped digits can still form an IPv4 address.
    std::string domain = percent_decode(input);
    for (auto& c : domain) {
        // Non-ASCII names are not converted to their ASCII form but refused; "xn--" names pass as
        // ordinary ASCII.
        if (static_cast<unsigned char>(c) >= 0x80) return Unexpected(ParseErrorKind::InvalidInternationalDomainName);
        c = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
    }
    if (domain.empty()) return Unexpected(ParseErrorKind::EmptyHost);
    for (unsigned char c : domain) {
        if (is_forbidden_domain(c)) return Unexpected(ParseErrorKind::InvalidDomainCharacter);
    }
    // From here on the host is an IPv4 address or an error; it never falls back to a domain.
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return Unexpected(address.error());
        return ParsedHost{serialize_ipv4(*address), HostKind::Ipv4};
    }
    return ParsedHost{std::move(domain), HostKind::Domain};
}

// --- paths -------------------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// The escaped spellings do arrive here, because the path encoding leaves '%' alone.
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Both "C:" and "C|" count; the Path state later rewrites the second form as the first.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// The basic URL parser of the standard, without a base URL and without state override.
class Parser {
public:
    static tl::expected<Url, ParseErrorKind> run(std::string_view text);
};

namespace {

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

// Leading and trailing C0 controls and spaces go, and every tab and newline.
std::string preprocess(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_c0_or_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && is_c0_or_space(static_cast<unsigned char>(text[end - 1]))) --end;
    std::string out;
    out.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
    }
    return out;
}

}  // namespace

// Each pass handles one byte in the current state. A state that meets a byte belonging to its
// successor switches state and does --p, so the loop's ++p presents the same byte again.
tl::expected<Url, ParseErrorKind> Parser::run(std::string_view text) {
    const std::string input = preprocess(text);
    Url url;
    std::vector<std::string> segments;
    std::string buffer;
    const Special* special = nullptr;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    unsigned port_value = 0;
    bool port_given = false;
    State state = State::SchemeStart;

    const auto n = static_cast<std::ptrdiff_t>(input.size());
    auto is_special = [&] { return special != nullptr; };
    // Looks at the byte after p, not at p itself.
    auto remaining_starts_with = [&](std::ptrdiff_t p, char c) { return p + 1 < n && input[p + 1] == c; };
    auto set_host = [&](std::string_view raw) -> tl::expected<void, ParseErrorKind> {
        auto host = parse_host(raw, is_special());
        if (!host) return Unexpected(host.error());
        url.host_ = std::move(host->text);
        url.host_kind_ = host->kind;
        return {};
    };
    // "?" starts the query and "#" the fragment, wherever they may end the state before.
    auto start_query_or_fragment = [&](int c) {
        // Setting the part to an empty string records that it was present: "?" with nothing behind
        // it gives an empty query, not a missing one.
        if (c == '?' && state != State::Query) {
            url.query_ = "";
            state = State::Query;
        } else if (c == '#') {
            url.fragment_ = "";
            state = State::Fragment;
        } else {
            return false;
        }
        return true;
    };
    auto shorten_path = [&] {
        if (url.scheme_ == "file" && segments.size() == 1 && is_windows_drive_letter(segments[0]) &&
            segments[0][1] == ':') {
            return;
        }
        if (!segments.empty()) segments.pop_back();
    };

    // The loop also runs once for p == n, where c is -1, so that the last state can finish its
    // piece. Stepping back there shows the end to the next state as well.
    for (std::ptrdiff_t p = 0; p <= n; ++p) {
        const int c = p < n ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : -1;
        const bool at_end = c == -1;
        // For special schemes a backslash separates just like '/'.
        const bool slash = c == '/' || (is_special() && c == '\\');
        switch (state) {
            case State::SchemeStart:
                if (!at_end && is_alpha(static_cast<unsigned char>(c))) {
                    buffer += static_cast<char>(to_lower(static_cast<unsigned char>(c)));
                    state = State::Scheme;
                } else {
                    return Unexpected(ParseErrorKind::RelativeUrlWithoutBase);
                }
                break;
            case State::Scheme:
                if (!at_end && is_scheme_char(static_cast<unsigned char>(c))) {
                    buffer += static_cast<char>(to_lower(static_cast<unsigned char>(c)));
                } else if (c == ':') {
                    url.scheme_ = std::move(buffer);
                    // A moved-from string has no specified content, so it is cleared before it is
                    // used again.
                    buffer.clear();
                    special = special_scheme(url.scheme_);
                    if (url.scheme_ == "file") {
                        state = State::File;
                    } else if (is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining_starts_with(p, '/')) {
                        state = State::PathOrAuthority;
                        // Skips the first slash; PathOrAuthority then looks at the byte behind it.
                        ++p;
                    } else {
                        // With no slash after the colon, as in "mailto:a", the rest is one plain
                        // path without segments.
                        url.opaque_path_ = true;
                        state = State::OpaquePath;
                    }
                } else {
                    return Unexpected(ParseErrorKind::RelativeUrlWithoutBase);
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts_with(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        // Only the first ':' splits user name from password; later ones are
                        // encoded as "%3A" in the password.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        append_encoded(password_token_seen ? url.password_ : url.username_, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (at_end || slash || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return Unexpected(ParseErrorKind::EmptyHost);
                    // The buffer now holds the text after the last '@', which is the host and
                    // port. Going back by its length plus one lets ++p land on its first byte.
                    // This relies on the buffer holding exactly one byte per input byte.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host:
                // Colons inside brackets belong to an IPv6 address and do not start the port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return Unexpected(ParseErrorKind::EmptyHost);
                    if (auto ok = set_host(buffer); !ok) return Unexpected(ok.error());
                    buffer.clear();
                    state = State::Port;
                } else if (at_end || slash || c == '?' || c == '#') {
                    --p;
                    if (is_special() && buffer.empty()) return Unexpected(ParseErrorKind::EmptyHost);
                    if (auto ok = set_host(buffer); !ok) return Unexpected(ok.error());
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Port:
                if (!at_end && is_digit(static_cast<unsigned char>(c))) {
                    port_value = port_value * 10 + static_cast<unsigned>(c - '0');
                    // Checking after each digit keeps the value small, so long digit strings
                    // cannot overflow it.
                    if (port_value > 65535) return Unexpected(ParseErrorKind::InvalidPort);
                    port_given = true;
                } else if (at_end || slash || c == '?' || c == '#') {
                    if (port_given && (!special || special->port != port_value)) {
                        url.port_ = static_cast<uint16_t>(port_value);
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return Unexpected(ParseErrorKind::InvalidPort);
                }
                break;
            case State::File:
            case State::FileSlash:
                if (state == State::File) {
                    url.host_ = "";
                    url.host_kind_ = HostKind::Domain;
                }
                if (c == '/' || c == '\\') {
                    // The first slash leads to FileSlash and a second one to FileHost; with fewer
                    // the path begins at once.
                    state = state == State::File ? State::FileSlash : State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::FileHost:
                if (at_end || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The drive letter starts the path, not the host.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        state = State::PathStart;
                    } else {
                        if (auto ok = set_host(buffer); !ok) return Unexpected(ok.error());
                        // A local file gets the same serialization with or without the name.
                        if (url.host_ == "localhost") url.host_ = "";
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::PathStart:
                if (is_special()) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!start_query_or_fragment(c) && !at_end) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path:
                if (at_end || slash || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // Without a slash after it, a dot segment still leaves a trailing slash:
                        // "/a/b/.." becomes "/a/", while "/a/b/../c" becomes "/a/c".
                        if (!slash) segments.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        segments.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme_ == "file" && segments.empty() && is_windows_drive_letter(buffer)) {
                            // shorten_path protects only the form with a colon, so "C|" has to be
                            // rewritten before it is stored.
                            buffer[1] = ':';
                        }
                        segments.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    // After a slash or at the end this changes nothing and the state remains Path.
                    start_query_or_fragment(c);
                } else {
                    append_encoded(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            case State::OpaquePath:
                if (!start_query_or_fragment(c) && !at_end) {
                    append_encoded(url.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;
            case State::Query:
                // The query is gathered raw and encoded in one go here. A further '?' is ordinary
                // text, and only special schemes also escape the apostrophe.
                if (at_end || c == '#') {
                    *url.query_ += encode(buffer, is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    start_query_or_fragment(c);
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                // Another '#' inside the fragment is kept as it is.
                if (!at_end) append_encoded(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
    }

    // Serialise.
    if (!url.opaque_path_) {
        // An opaque path is already complete in path_; the others are joined here, each segment
        // with a slash before it.
        for (const auto& segment : segments) {
            url.path_ += '/';
            url.path_ += segment;
        }
    }
    std::string& out = url.serialization_;
    out = url.scheme_ + ':';
    if (url.host_) {
        out += "//";
        if (!url.username_.empty() || !url.password_.empty()) {
            out += url.username_;
            if (!url.password_.empty()) out += ':' + url.password_;
            out += '@';
        }
        out += *url.host_;
        if (url.port_) out += ':' + std::to_string(*url.port_);
    } else if (!url.opaque_path_ && segments.size() > 1 && segments[0].empty()) {
        // Without a host, a path that starts with "//" would be read back as an authority.
        // Segments "" and "b" under scheme "a" therefore give "a:/.//b".
        out += "/.";
    }
    out += url.path_;
    if (url.query_) out += '?' + *url.query_;
    if (url.fragment_) out += '#' + *url.fragment_;
    return url;
}

std::string_view ParseError::name() const {
    switch (kind) {
        case ParseErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
        case ParseErrorKind::EmptyHost: return "empty host";
        case ParseErrorKind::InvalidPort: return "invalid port number";
        case ParseErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
        case ParseErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
        case ParseErrorKind::InvalidDomainCharacter: return "invalid domain character";
        case ParseErrorKind::InvalidInternationalDomainName: return "invalid international domain name";
    }
    // Reached only for a value outside the enumerators.
    return "invalid URL";
}

std::string ParseError::message() const {
    std::string out(name());
    out += ": \"";
    out += masked_input;
    out += '"';
    return out;
}

tl::expected<Url, ParseError> Url::parse(std::string_view text) {
    auto url = Parser::run(text);
    // The error keeps the masked input, so message() does not print a password that mask_password
    // has found.
    if (!url) return tl::unexpected(ParseError{url.error(), mask_password(text)});
    return std::move(*url);
}

// The first ':' of the credentials in the serialization is the separator, because Userinfo
// encoding escapes any further ones; mask_password depends on that.
std::string Url::masked() const { return password_.empty() ? serialization_ : mask_password(serialization_); }

bool Url::is_special() const { return special_scheme(scheme_) != nullptr; }

// An empty password counts as none, so "u:@h" is treated like "u@h". The value is still
// percent-encoded, and the view lives only as long as this Url.
std::optional<std::string_view> Url::password() const {
    if (password_.empty()) return std::nullopt;
    return password_;
}

// port_ is set only when it differs from the default, so the table fills in the rest. Nothing
// comes back for "file" or an unknown scheme without a port.
std::optional<uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    const Special* special = special_scheme(scheme_);
    return special ? special->port : std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
    if (!query_) return {};
    return quelm_common::serde::form_pairs(*query_);
}

std::string mask_password(std::string_view text) {
    // Scan the text as the parser sees it (tabs and newlines dropped, leading blanks
    // skipped), remembering where each byte stands in the original.
    std::vector<size_t> at;
    at.reserve(text.size());
    size_t i = 0;
    while (i < text.size() && is_c0_or_space(static_cast<unsigned char>(text[i]))) ++i;
    for (; i < text.size(); ++i) {
        if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') at.push_back(i);
    }
    // k counts the bytes the scan looks at, and at[k] is the matching position in the original
    // text.
    auto ch = [&](size_t k) { return text[at[k]]; };

    // After "scheme:" the authority follows only behind slashes; without a scheme the
    // text is taken as starting with its authority.
    size_t k = 0;
    size_t s = 0;
    if (!at.empty() && is_alpha(static_cast<unsigned char>(ch(0)))) {
        while (s < at.size() && is_scheme_char(static_cast<unsigned char>(ch(s)))) ++s;
    }
    if (s > 0 && s < at.size() && ch(s) == ':') {
        k = s + 1;
        if (k >= at.size() || (ch(k) != '/' && ch(k) != '\\')) return std::string(text);
    }
    while (k < at.size() && (ch(k) == '/' || ch(k) == '\\')) ++k;

    size_t end = k;
    while (end < at.size() && ch(end) != '/' && ch(end) != '\\' && ch(end) != '?' && ch(end) != '#') ++end;
    // end stands for "no '@' found". The last '@' counts, as in the Authority state, where earlier
    // ones belong to the credentials.
    size_t at_sign = end;
    for (size_t j = k; j < end; ++j) {
        if (ch(j) == '@') at_sign = j;
    }
    if (at_sign == end) return std::string(text);
    size_t colon = k;
    while (colon < at_sign && ch(colon) != ':') ++colon;
    // Either there is no colon before the '@' or nothing stands between them, so there is no
    // password to hide.
    if (colon + 1 >= at_sign) return std::string(text);

    // Cuts the original text by its own positions: everything up to the colon, the mask, then
    // everything from the '@'. Tabs or newlines inside the password go with it.
    std::string out(text.substr(0, at[colon] + 1));
    out += kMask;
    out += text.substr(at[at_sign]);
    return out;
}

// Keeps letters, digits and "-._~" and escapes every other byte, so a slash stays inside the
// segment: "a/b" gives "a%2Fb". '%' is escaped too, so text that is already encoded gets encoded
// twice.
std::string encode_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else append_percent(out, c);
    }
    return out;
}

// Decodes once only: "%2541" gives "%41", not "A". Broken or cut-off escapes such as "%zz" or "%4"
// are copied as they stand, and the result may hold any byte value, zero included.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Gives back the text unchanged when it does not parse or has no host, as with "mailto:a".
std::string host_or_text(std::string_view text) {
    auto url = Url::parse(text);
    if (url && url->host()) return *url->host();
    return std::string(text);
}

}  // namespace quelm_common::url
