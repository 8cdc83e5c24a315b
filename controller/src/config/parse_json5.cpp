// JSON5 (comments, unquoted keys, single quotes, trailing commas, hexadecimal and signed
// numbers, Infinity and NaN), and plain JSON through the same reader in its strict mode.
#include <cmath>
#include <cstdlib>

#include "config/source.hpp"

namespace quelm_controller::config {
namespace {

// A depth of 128 still passes and 129 fails, which keeps the recursion of value() through object()
// and array() from exhausting the call stack.
constexpr int kMaxDepth = 128;

// Recursive-descent reader over one text with a single cursor, pos_. document() starts it, value()
// picks a reader by the next character, and object() and array() call value() again for their
// contents. A reader that succeeds leaves pos_ just behind what it took; one that fails has
// already put the position into the error text, so callers pass errors up unchanged.
class Reader {
public:
    Reader(std::string_view text, const Origin& origin, bool json5) : text_(text), origin_(origin), json5_(json5) {}

    tl::expected<Value, std::string> document() {
        skip_space();
        if (at_end()) return Value::table({}, origin_);  // an empty file holds no settings
        auto v = value(0);
        if (!v) return v;
        skip_space();
        if (!at_end()) return fail("trailing characters");
        return v;
    }

private:
    // The text and the origin are only referred to, so both must outlive the Reader.
    std::string_view text_;
    const Origin& origin_;
    bool json5_;
    std::size_t pos_ = 0;

    bool at_end() const { return pos_ >= text_.size(); }
    // Gives NUL past the end, which matches no token, so callers can look ahead without checking
    // the length. A real NUL byte looks the same; at_end() tells the two apart.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    // Finds the position by rescanning from the start, so it costs time only when an error text is
    // built. UTF-8 continuation bytes are not counted, which makes a column a code point: in `é!`
    // the `!` is column 2 although it is the third byte.
    tl::unexpected<std::string> fail(const std::string& what) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return tl::unexpected(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }

    // substr() clips at the end of the text, so a rest that is too short compares unequal. It
    // throws when pos_ is past the end, so pos_ must never exceed text_.size().
    bool starts_with(std::string_view s) const { return text_.substr(pos_, s.size()) == s; }

    void skip_space() {
        for (;;) {
            if (at_end()) return;
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++pos_;
            } else if (json5_ && (c == '\v' || c == '\f')) {
                ++pos_;
            } else if (json5_ && (starts_with("\xC2\xA0") || starts_with("\xEF\xBB\xBF"))) {
                // The no-break space takes two bytes in UTF-8 and the byte order mark three;
                // skipping the full length keeps pos_ on a character boundary.
                pos_ += starts_with("\xC2\xA0") ? 2 : 3;
            } else if (json5_ && (starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9"))) {
                pos_ += 3;
            } else if (json5_ && starts_with("//")) {
                while (!at_end() && peek() != '\n') ++pos_;
            } else if (json5_ && starts_with("/*")) {
                auto end = text_.find("*/", pos_ + 2);
                pos_ = end == std::string_view::npos ? text_.size() : end + 2;
            } else {
                return;
            }
        }
    }

    tl::expected<Value, std::string> value(int depth) {
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        skip_space();
        if (at_end()) return fail("unexpected end of input, expected a value");
        char c = peek();
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"' || (json5_ && c == '\'')) {
            auto s = string();
            if (!s) return tl::unexpected(s.error());
            return Value::string(std::move(*s), origin_);
        }
        // Nothing checks that the word ends here: in `[truex]` it is array() that fails, finding
        // `x` where a comma or bracket must stand.
        if (starts_with("true")) return word(4, Value::boolean(true, origin_));
        if (starts_with("false")) return word(5, Value::boolean(false, origin_));
        if (starts_with("null")) return word(4, Value::null(origin_));
        return number();
    }

    tl::expected<Value, std::string> word(std::size_t length, Value v) {
        pos_ += length;
        return v;
    }

    // Called with pos_ on `{`. The closing brace is consumed only at the top of the loop, which
    // serves `{}`, the last member and a JSON5 trailing comma alike. Input that ends early peeks
    // as NUL and fails in key(), in value() or at an expected character.
    tl::expected<Value, std::string> object(int depth) {
        ++pos_;  // '{'
        Table out;
        for (;;) {
            skip_space();
            if (peek() == '}') {
                ++pos_;
                return Value::table(std::move(out), origin_);
            }
            auto k = key();
            if (!k) return tl::unexpected(k.error());
            skip_space();
            if (peek() != ':') return fail("expected `:`");
            ++pos_;
            auto v = value(depth + 1);
            if (!v) return v;
            out.set(std::move(*k), std::move(*v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                // Without this check the top of the loop would accept a `}` after the comma, which
                // JSON forbids.
                if (!json5_) {
                    skip_space();
                    if (peek() == '}') return fail("trailing comma");
                }
                continue;
            }
            if (peek() == '}') continue;
            return fail("expected `,` or `}`");
        }
    }

    // Works like object(), with `]` taken at the top of the loop. Lists and objects raise the same
    // depth, so mixed nesting shares one limit.
    tl::expected<Value, std::string> array(int depth) {
        ++pos_;  // '['
        List out;
        for (;;) {
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return Value::list(std::move(out), origin_);
            }
            auto v = value(depth + 1);
            if (!v) return v;
            out.push_back(std::move(*v));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                if (!json5_) {
                    skip_space();
                    if (peek() == ']') return fail("trailing comma");
                }
                continue;
            }
            if (peek() == ']') continue;
            return fail("expected `,` or `]`");
        }
    }

    // Bytes from 0x80 up are accepted, so a multi-byte UTF-8 letter passes byte by byte without a
    // look at its Unicode class.
    static bool identifier_start(unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
    }

    // A quoted key gets its escapes decoded by string(). An unquoted one ends at the first byte
    // that cannot belong to it: `a-b: 1` yields `a`, and object() then fails on the `-` for want
    // of a colon.
    tl::expected<std::string, std::string> key() {
        if (at_end()) return fail("unexpected end of input, expected a key");
        char c = peek();
        if (c == '"' || (json5_ && c == '\'')) return string();
        if (!json5_) return fail("expected a key in double quotes");
        std::string out;
        while (!at_end()) {
            unsigned char ch = static_cast<unsigned char>(peek());
            bool ok = out.empty() ? identifier_start(ch) : (identifier_start(ch) || (ch >= '0' && ch <= '9'));
            if (!ok) break;
            out.push_back(static_cast<char>(ch));
            ++pos_;
        }
        if (out.empty()) return fail("expected a key");
        return out;
    }

    // Writes one to four bytes by the size of cp. U+20AC becomes E2 82 AC: its top 4 bits go into
    // the first byte and 6 bits into each of the other two. The caller keeps cp out of the
    // surrogate range and at or below 0x10FFFF.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Takes exactly count digits, or fails with pos_ on the first character that is not one.
    // Callers ask for 2 or 4, so v cannot overflow.
    tl::expected<std::uint32_t, std::string> hex_digits(int count) {
        std::uint32_t v = 0;
        for (int i = 0; i < count; ++i) {
            char c = peek();
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return fail("invalid escape");
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++pos_;
        }
        return v;
    }

    // The opening quote decides the closing one, so the other kind may stand inside unescaped.
    // Bytes outside escapes are copied as they are.
    tl::expected<std::string, std::string> string() {
        char quote = peek();
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) return fail("unexpected end of input in a string");
            char c = peek();
            if (c == quote) {
                ++pos_;
                return out;
            }
            // A raw line end is refused in both modes, so a missing closing quote is reported on
            // its own line. Other control characters are refused only in strict JSON.
            if (c == '\n' || c == '\r' || (!json5_ && static_cast<unsigned char>(c) < 0x20)) {
                return fail("control character in a string");
            }
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("unexpected end of input in a string");
            char e = peek();
            ++pos_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex_digits(4);
                    if (!cp) return tl::unexpected(cp.error());
                    std::uint32_t code = *cp;
                    // A high surrogate is joined with the low one escaped right after it: D83D
                    // followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    if (code >= 0xD800 && code <= 0xDBFF && starts_with("\\u")) {
                        std::size_t save = pos_;
                        pos_ += 2;
                        auto low = hex_digits(4);
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        } else {
                            // The next escape is no low surrogate or is malformed; stepping back
                            // lets the loop read it by itself and report it if need be.
                            pos_ = save;
                        }
                    }
                    // A surrogate without its partner has no valid UTF-8 form, so U+FFFD takes its
                    // place.
                    if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
                    append_utf8(out, code);
                    break;
                }
                default:
                    if (!json5_) {
                        // Back onto the character after the backslash, so that the error points at
                        // it.
                        --pos_;
                        return fail("invalid escape");
                    }
                    switch (e) {
                        case '\'': out.push_back('\''); break;
                        case 'v': out.push_back('\v'); break;
                        case '0':
                            if (peek() >= '0' && peek() <= '9') return fail("invalid escape");
                            out.push_back('\0');
                            break;
                        case 'x': {
                            // The two digits name a code point, not a raw byte: E9 is appended as
                            // C3 A9.
                            auto cp = hex_digits(2);
                            if (!cp) return tl::unexpected(cp.error());
                            append_utf8(out, *cp);
                            break;
                        }
                        case '\n': break;  // line continuation
                        case '\r':
                            // CR LF counts as one line end, so both bytes are dropped.
                            if (peek() == '\n') ++pos_;
                            break;
                        default:
                            if (e >= '1' && e <= '9') return fail("invalid escape");
                            // The character stands for itself. Of a multi-byte one only the first
                            // byte is taken here; the loop copies the rest.
                            out.push_back(e);
                    }
            }
        }
    }

    // Keeps the sign apart from the digits: `-12` passes `12` and negative to
    // integer_from_digits(). A point or an exponent makes the value floating even when it is
    // whole, as in `1e3`. This is also where value() sends whatever it does not recognise, so such
    // text fails here.
    tl::expected<Value, std::string> number() {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '-' || (json5_ && peek() == '+')) {
            negative = peek() == '-';
            ++pos_;
        }
        if (json5_ && starts_with("Infinity")) {
            pos_ += 8;
            return Value::floating(negative ? -HUGE_VAL : HUGE_VAL, origin_);
        }
        if (json5_ && starts_with("NaN")) {
            pos_ += 3;
            return Value::floating(std::nan(""), origin_);
        }
        // Has to come before the decimal path, which would take the `0` alone and leave `x1F`
        // unread.
        if (json5_ && peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            std::size_t digits = pos_;
            while (std::isxdigit(static_cast<unsigned char>(peek()))) ++pos_;
            if (pos_ == digits) return fail("invalid number");
            return integer_from_digits(std::string(text_.substr(digits, pos_ - digits)), 16, negative, origin_);
        }
        std::size_t int_start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        std::size_t int_digits = pos_ - int_start;
        // Refuses `01` but lets `0` and `0.5` through; pos_ goes back so that the error points at
        // the zero.
        if (int_digits > 1 && text_[int_start] == '0') {
            pos_ = int_start;
            return fail("invalid number");
        }
        bool is_float = false;
        if (peek() == '.') {
            ++pos_;
            std::size_t frac = pos_;
            while (peek() >= '0' && peek() <= '9') ++pos_;
            // `5.` passes only in JSON5 mode, a lone `.` in neither.
            if (pos_ == frac && (!json5_ || int_digits == 0)) return fail("invalid number");
            is_float = true;
        } else if (int_digits == 0) {
            // Back over a sign already taken, so `-x` is reported at the `-`.
            pos_ = start;
            return fail("expected a value");
        }
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            std::size_t exp = pos_;
            while (peek() >= '0' && peek() <= '9') ++pos_;
            if (pos_ == exp) return fail("invalid number");
            is_float = true;
        }
        // Starts behind the sign, which is applied after strtod(); `-0.0` thus stays a negative
        // zero.
        std::string literal(text_.substr(int_start, pos_ - int_start));
        if (!is_float) return integer_from_digits(literal, 10, negative, origin_);
        double d = std::strtod(literal.c_str(), nullptr);
        return Value::floating(negative ? -d : d, origin_);
    }
};

}  // namespace

// The Reader is a temporary that ends with the statement, so what it refers to stays valid
// throughout.
tl::expected<Value, std::string> parse_json5(std::string_view text, const Origin& origin) {
    return Reader(text, origin, true).document();
}

// Blank text gives an empty table here too, though it is not valid JSON.
tl::expected<Value, std::string> parse_json(std::string_view text, const Origin& origin) {
    return Reader(text, origin, false).document();
}

}  // namespace quelm_controller::config
