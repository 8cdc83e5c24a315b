// YAML through libyaml's event parser; plain scalars are typed by the YAML 1.2 core schema.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include <string>
#include <unordered_map>
#include <vector>

#include <yaml.h>

#include "config/source.hpp"

namespace quelm_controller::config {
namespace {

// Bounds the containers open at one time; see open() for the exact count.
constexpr int kMaxDepth = 128;
// Aliases may repeat a subtree many times: bound what the tree may hold.
constexpr std::size_t kMaxValues = 100'000;
// 16 MiB, or 16,777,216 bytes; exactly that much still passes.
constexpr std::size_t kMaxTextBytes = 16 << 20;

// Running totals for the whole stream. They never go down, so a container's size is the difference
// between its end and its start.
struct Limits {
    std::size_t values = 0;
    std::size_t text_bytes = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the digit run starting at i, 0 if there is none; i may equal s.size().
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

// Tries the types from narrow to wide and falls back to text, so `yes` and `1.2.3` stay strings.
// Null comes first because the later tests read s[0] and need a non-empty text.
Value plain_scalar(const std::string& s, const Origin& origin) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null(origin);
    if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true, origin);
    if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false, origin);
    // Must precede the float test, which also matches `12`. Base 10 is passed explicitly, so the
    // leading zero of `010` does not mean octal.
    if (is_decimal_int(s)) {
        bool negative = s[0] == '-';
        std::size_t skip = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        return integer_from_digits(s.substr(skip), 10, negative, origin);
    }
    // `0x1F` gives 31 and `0o17` gives 15. No sign is allowed here, so `-0x1F` ends up as text, as
    // does `0xZZ`.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
        std::string digits = s.substr(2);
        bool hex = s[1] == 'x';
        bool ok = !digits.empty();
        for (char c : digits) ok = ok && (hex ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c <= '7'));
        if (ok) return integer_from_digits(digits, hex ? 16 : 8, false, origin);
    }
    // strtod() alone would also take forms such as `inf` or hexadecimal floats, so the pattern
    // check has to pass first.
    if (is_decimal_float(s)) return Value::floating(std::strtod(s.c_str(), nullptr), origin);
    std::string body = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (body == ".inf" || body == ".Inf" || body == ".INF") {
        return Value::floating(s[0] == '-' ? -HUGE_VAL : HUGE_VAL, origin);
    }
    // Compared with s and not with body: a signed `+.nan` remains text, while `.inf` may carry a
    // sign.
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::nan(""), origin);
    return Value::string(s, origin);
}

// Builds the value tree from libyaml's events. Aliases are expanded by copying the anchored
// value; the counts of values and text bytes include every expansion, so an alias bomb fails
// instead of filling the memory.
class TreeBuilder {
public:
    explicit TreeBuilder(const Origin& origin) : origin_(origin) {}

    // Returns an error text, or nothing when the event was taken.
    std::optional<std::string> take(const yaml_event_t& event) {
        switch (event.type) {
            case YAML_DOCUMENT_START_EVENT: ++documents_; return std::nullopt;
            case YAML_SCALAR_EVENT: return scalar(event);
            case YAML_ALIAS_EVENT: return alias(event);
            case YAML_SEQUENCE_START_EVENT:
                return open(Value::Kind::List, event.data.sequence_start.anchor);
            case YAML_MAPPING_START_EVENT:
                return open(Value::Kind::Table, event.data.mapping_start.anchor);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: return close();
            default: return std::nullopt;
        }
    }

    // parse_yaml() must check this, because only the first document is kept in root_.
    std::size_t documents() const { return documents_; }
    std::optional<Value>& root() { return root_; }

private:
    // A container that has been started but not ended; the back of stack_ is the innermost one.
    // The two start totals let close() work out its size.
    struct Frame {
        Value value;
        std::optional<std::string> key;  // a mapping's key waiting for its value
        std::string anchor;
        std::size_t values_at_start = 0;
        std::size_t bytes_at_start = 0;
    };
    // A finished value with the cost that each alias to it adds to the totals.
    struct Anchored {
        Value value;
        std::optional<std::string> scalar_text;  // the raw text, for an alias used as a key
        std::size_t values = 0;
        std::size_t bytes = 0;
    };

    // libyaml leaves an absent tag or anchor null, which becomes an empty text here.
    static std::string text_of(const yaml_char_t* p) { return p ? reinterpret_cast<const char*>(p) : std::string(); }

    // Called before a value is stored or copied, so the limit stops an expansion before it takes
    // up memory. Mapping keys count as values too.
    std::optional<std::string> count(std::size_t values, std::size_t bytes) {
        limits_.values += values;
        limits_.text_bytes += bytes;
        if (limits_.values > kMaxValues || limits_.text_bytes > kMaxTextBytes) return "too many values";
        return std::nullopt;
    }

    std::optional<std::string> scalar(const yaml_event_t& event) {
        const auto& sc = event.data.scalar;
        std::string text(reinterpret_cast<const char*>(sc.value), sc.length);
        if (auto e = count(1, text.size())) return e;
        Value value;
        const std::string tag = text_of(sc.tag);
        // Without a tag only plain style is typed, so `5` is an integer and `"5"` a text. The four
        // tags listed force typing whatever the style, so `!!int "5"` is an integer; with other
        // tags, as in `!!str 5`, the scalar stays text.
        if (tag.empty() ? sc.style == YAML_PLAIN_SCALAR_STYLE
                        : (tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float" ||
                           tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null")) {
            value = plain_scalar(text, origin_);
        } else {
            value = Value::string(text, origin_);
        }
        // Stored before value and text are moved away below. An anchor name used again replaces
        // the earlier entry for the aliases that follow.
        if (sc.anchor) anchors_[text_of(sc.anchor)] = Anchored{value, text, 1, text.size()};
        return emit(std::move(value), std::move(text));
    }

    // Container anchors are registered only in close(), so `&a [*a]` finds no `a` of its own and a
    // value cannot contain itself.
    std::optional<std::string> alias(const yaml_event_t& event) {
        auto it = anchors_.find(text_of(event.data.alias.anchor));
        if (it == anchors_.end()) return "unknown anchor " + text_of(event.data.alias.anchor);
        if (auto e = count(it->second.values, it->second.bytes)) return e;
        return emit(it->second.value, it->second.scalar_text);
    }

    std::optional<std::string> open(Value::Kind kind, const yaml_char_t* anchor) {
        // Passes while at most 128 containers are open, so the 129th can still be opened and the
        // 130th fails.
        if (stack_.size() >= kMaxDepth + 1) return "recursion limit exceeded";
        // A mapping without a waiting key would take this container as its key, so it is refused
        // before its contents are read.
        if (!stack_.empty() && stack_.back().value.kind() == Value::Kind::Table && !stack_.back().key) {
            return "mapping keys must be scalars";
        }
        if (auto e = count(1, 0)) return e;
        Frame frame;
        frame.value = kind == Value::Kind::List ? Value::list({}, origin_) : Value::table({}, origin_);
        frame.anchor = text_of(anchor);
        // count() has just added the container itself; the 1 taken off includes it in its size. If
        // `[1, 2]` opens at a total of 5, the start is 5, the end 8 and the size 3.
        frame.values_at_start = limits_.values - 1;
        frame.bytes_at_start = limits_.text_bytes;
        stack_.push_back(std::move(frame));
        return std::nullopt;
    }

    // libyaml pairs each end event with a start, so stack_ is not empty here. The frame is popped
    // first so that emit() finds the parent on top.
    std::optional<std::string> close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (!frame.anchor.empty()) {
            // No scalar text is kept, which makes emit() refuse an alias to a container as a
            // mapping key.
            anchors_[frame.anchor] = Anchored{frame.value, std::nullopt, limits_.values - frame.values_at_start,
                                              limits_.text_bytes - frame.bytes_at_start};
        }
        return emit(std::move(frame.value), std::nullopt);
    }

    // Puts a finished value where it belongs: the root, the open list, or the open mapping, where
    // calls alternate between key and value. A key uses the raw text and not the typed value, so
    // `1: x` has the key `1` and `~: x` the key `~`.
    std::optional<std::string> emit(Value value, std::optional<std::string> scalar_text) {
        if (stack_.empty()) {
            if (documents_ == 1) root_ = std::move(value);
            return std::nullopt;
        }
        Frame& top = stack_.back();
        if (top.value.kind() == Value::Kind::List) {
            top.value.as_list().push_back(std::move(value));
        } else if (!top.key) {
            if (!scalar_text) return "mapping keys must be scalars";
            top.key = std::move(*scalar_text);
        } else {
            top.value.as_table().set(std::move(*top.key), std::move(value));
            // Moving out of the optional leaves it engaged; without the reset the next key would
            // be taken for a value.
            top.key.reset();
        }
        return std::nullopt;
    }

    const Origin& origin_;
    Limits limits_;
    std::vector<Frame> stack_;
    std::unordered_map<std::string, Anchored> anchors_;
    std::size_t documents_ = 0;
    std::optional<Value> root_;
};

// libyaml counts lines and columns from 0, the message from 1.
std::string position_text(const char* problem, const yaml_mark_t& mark) {
    return std::string(problem ? problem : "invalid YAML") + " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

}  // namespace

// Feeds libyaml's events to a TreeBuilder until the stream ends or something fails. Both ways out
// of the loop pass yaml_parser_delete(), and the result is judged only after that.
tl::expected<Value, std::string> parse_yaml(std::string_view text, const Origin& origin) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return tl::unexpected(std::string("out of memory"));
    // libyaml reads from this buffer without copying it, so text must stay valid until the parser
    // is deleted.
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    TreeBuilder builder(origin);
    std::optional<std::string> failure;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            // Copies the problem text while the parser that holds it still exists. No event was
            // produced, so there is none to delete.
            failure = position_text(parser.problem, parser.problem_mark);
            break;
        }
        // Read now, because yaml_event_delete() clears the event; the same goes for start_mark
        // below.
        const bool end = event.type == YAML_STREAM_END_EVENT;
        failure = builder.take(event);
        if (failure) failure = position_text(failure->c_str(), event.start_mark);
        yaml_event_delete(&event);
        if (failure || end) break;
    }
    yaml_parser_delete(&parser);
    if (failure) return tl::unexpected(std::move(*failure));
    if (builder.documents() > 1) {
        return tl::unexpected("Got " + std::to_string(builder.documents()) + " YAML documents, expected 1");
    }
    auto& root = builder.root();
    // A file that is empty, holds only comments or is a bare `null` counts as one without
    // settings.
    if (!root || root->kind() == Value::Kind::Null) return Value::table({}, origin);
    return std::move(*root);
}

}  // namespace quelm_controller::config
