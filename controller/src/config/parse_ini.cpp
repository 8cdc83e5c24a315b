// INI: "[section]" lines open a table, "key = value" lines set a text; keys before the first
// section stand at the top level. Lines starting with ';' or '#' are comments.
#include "config/source.hpp"

namespace quelm_controller::config {
namespace {

// Drops blanks and also the CR of a CRLF line end. Blank input gives an empty view; the result
// points into s.
std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Removes one matching pair of outer quotes and nothing more: `"a"` becomes `a`, while `"a'` and a
// lone `"` stay as they are. Escapes are not decoded.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return std::string(v.substr(1, v.size() - 2));
    }
    return std::string(v);
}

}  // namespace

tl::expected<Value, std::string> parse_ini(std::string_view text, const Origin& origin) {
    Table root;
    Table* current = &root;
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        std::string where = " at line " + std::to_string(line_number);
        if (line.front() == '[') {
            if (line.back() != ']') return tl::unexpected("expected `]` to close the section name" + where);
            std::string name(trim(line.substr(1, line.size() - 2)));
            Value* section = root.find(name);
            // A repeated section name goes on filling the same table; a plain key of that name set
            // earlier is replaced by an empty table.
            if (!section || section->kind() != Value::Kind::Table) {
                section = &root.set(name, Value::table({}, origin));
            }
            // Points into root, so it is taken again after the set() above.
            current = &section->as_table();
            continue;
        }
        // Only the first `=` splits, so `a = b=c` sets `a` to `b=c`. A `;` or `#` behind a value
        // stays part of it.
        auto eq = line.find('=');
        if (eq == std::string_view::npos) return tl::unexpected("expected `=` after the key" + where);
        std::string key(trim(line.substr(0, eq)));
        if (key.empty()) return tl::unexpected("expected a key before `=`" + where);
        current->set(std::move(key), Value::string(unquote(trim(line.substr(eq + 1))), origin));
    }
    return Value::table(std::move(root), origin);
}

}  // namespace quelm_controller::config
