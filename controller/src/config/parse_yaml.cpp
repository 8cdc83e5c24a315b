// YAML through yaml-cpp; plain scalars are typed by the YAML 1.2 core schema.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "config/source.hpp"

namespace quelm_controller::config {
namespace {

constexpr int kMaxDepth = 128;
// Aliases may repeat a subtree many times: bound what the tree may hold.
constexpr std::size_t kMaxValues = 100'000;
constexpr std::size_t kMaxTextBytes = 16 << 20;

struct Limits {
    std::size_t values = 0;
    std::size_t text_bytes = 0;
};

struct TooLarge {
    std::string message;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t digits_at(const std::string& s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    return j - i;
}

// [-+]?[0-9]+
bool is_decimal_int(const std::string& s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::size_t n = digits_at(s, i);
    return n > 0 && i + n == s.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_decimal_float(const std::string& s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    std::size_t whole = digits_at(s, i);
    i += whole;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t frac = digits_at(s, i);
        if (whole == 0 && frac == 0) return false;
        i += frac;
    } else if (whole == 0) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        std::size_t exp = digits_at(s, i);
        if (exp == 0) return false;
        i += exp;
    }
    return i == s.size();
}

Value plain_scalar(const std::string& s, const Origin& origin) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null(origin);
    if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true, origin);
    if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false, origin);
    if (is_decimal_int(s)) {
        bool negative = s[0] == '-';
        std::size_t skip = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        return integer_from_digits(s.substr(skip), 10, negative, origin);
    }
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        std::string digits = s.substr(2);
        bool hex = s[1] == 'x';
        bool ok = !digits.empty();
        for (char c : digits) ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c <= '7'));
        if (ok) return integer_from_digits(digits, hex ? 16 : 8, false, origin);
    }
    if (is_decimal_float(s)) return Value::floating(std::strtod(s.c_str(), nullptr), origin);
    std::string body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return Value::floating(s[0] == '-' ? -HUGE_VAL : HUGE_VAL, origin);
    }
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::nan(""), origin);
    return Value::string(s, origin);
}

Value convert(const YAML::Node& node, const Origin& origin, int depth, Limits& limits) {
    if (depth > kMaxDepth) throw TooLarge{"recursion limit exceeded"};
    if (++limits.values > kMaxValues) throw TooLarge{"too many values"};
    switch (node.Type()) {
        case YAML::NodeType::Map: {
            Table out;
            for (const auto& kv : node) {
                if (!kv.first.IsScalar()) throw TooLarge{"mapping keys must be scalars"};
                limits.text_bytes += kv.first.Scalar().size();
                out.set(kv.first.Scalar(), convert(kv.second, origin, depth + 1, limits));
            }
            return Value::table(std::move(out), origin);
        }
        case YAML::NodeType::Sequence: {
            List out;
            for (const auto& e : node) out.push_back(convert(e, origin, depth + 1, limits));
            return Value::list(std::move(out), origin);
        }
        case YAML::NodeType::Scalar: {
            limits.text_bytes += node.Scalar().size();
            if (limits.text_bytes > kMaxTextBytes) throw TooLarge{"too many values"};
            const std::string& tag = node.Tag();
            if (tag == "?" || tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
                return plain_scalar(node.Scalar(), origin);
            }
            return Value::string(node.Scalar(), origin);
        }
        case YAML::NodeType::Null:
        case YAML::NodeType::Undefined: break;
    }
    return Value::null(origin);
}

// yaml-cpp exhausts memory on a document whose top node starts with ',' (which YAML does not
// allow there), so such a document is refused before it is parsed. Returns the line and
// column of the offending ','.
std::optional<std::pair<std::size_t, std::size_t>> comma_starts_a_document(std::string_view text) {
    bool at_document_start = true;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        bool marker = line.substr(0, 3) == "---" || line.substr(0, 3) == "...";
        if (marker) {
            at_document_start = true;
            line.remove_prefix(3);
        } else if (!at_document_start) {
            continue;
        } else if (!line.empty() && line.front() == '%') {
            continue;  // a directive
        }
        // Skip white space and node properties (tags, anchors) before the node itself.
        std::size_t i = 0;
        for (;;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            if (i < line.size() && (line[i] == '!' || line[i] == '&')) {
                // Anchor and tag names end at white space or a flow indicator.
                while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != ',' && line[i] != '[' &&
                       line[i] != ']' && line[i] != '{' && line[i] != '}')
                    ++i;
                continue;
            }
            break;
        }
        if (i == line.size() || line[i] == '#') continue;  // nothing yet on this line
        if (line[i] == ',') return std::pair{line_number, i + 1 + (marker ? 3 : 0)};
        at_document_start = false;
    }
    return std::nullopt;
}

}  // namespace

tl::expected<Value, std::string> parse_yaml(std::string_view text, const Origin& origin) {
    if (auto at = comma_starts_a_document(text)) {
        return tl::unexpected("unexpected `,` at line " + std::to_string(at->first) + " column " +
                              std::to_string(at->second));
    }
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(std::string(text));
        if (docs.empty()) return Value::table({}, origin);
        if (docs.size() > 1) return tl::unexpected("Got " + std::to_string(docs.size()) + " YAML documents, expected 1");
        Limits limits;
        Value root = convert(docs[0], origin, 0, limits);
        if (root.kind() == Value::Kind::Null) return Value::table({}, origin);
        return root;
    } catch (const YAML::Exception& e) {
        std::string msg = e.msg;
        if (!e.mark.is_null()) {
            msg += " at line " + std::to_string(e.mark.line + 1) + " column " + std::to_string(e.mark.column + 1);
        }
        return tl::unexpected(msg);
    } catch (const TooLarge& e) {
        return tl::unexpected(e.message);
    } catch (const std::exception& e) {
        return tl::unexpected(std::string(e.what()));
    }
}

}  // namespace quelm_controller::config
