/*
 * Holds the config tree: values tagged with a kind and an origin, and tables that keep their
 * entries in a vector in insertion order. Lookups scan that vector, and set goes through find so
 * that a key stays unique. Layers of configuration are combined by merge_into, where the later
 * layer wins.
 */
#include "quelm/common/config/value.hpp"

#include <algorithm>

namespace quelm_common::config {

const Value* Table::find(std::string_view key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
}

Value* Table::find(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    return it == entries_.end() ? nullptr : &it->second;
}

// Replaces in place, so an existing key keeps its position. Adding a new key may move the entries,
// which invalidates pointers and references obtained earlier from find or set.
Value& Table::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return *existing;
    }
    entries_.emplace_back(std::move(key), std::move(value));
    return entries_.back().second;
}

bool Table::erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::vector<Entry>::const_iterator Table::begin() const { return entries_.begin(); }
std::vector<Entry>::const_iterator Table::end() const { return entries_.end(); }
std::size_t Table::size() const { return entries_.size(); }
bool Table::empty() const { return entries_.empty(); }

Value Value::null(Origin origin) {
    Value v;
    v.origin_ = std::move(origin);
    return v;
}

// Sets the kind together with the one member that holds its content, so the two cannot disagree;
// the other members keep their defaults.
template <class T>
Value Value::of(Kind kind, T Value::*member, T content, Origin origin) {
    Value v = null(std::move(origin));
    v.kind_ = kind;
    v.*member = std::move(content);
    return v;
}

Value Value::boolean(bool b, Origin origin) { return of(Kind::Bool, &Value::bool_, b, std::move(origin)); }
Value Value::integer(std::int64_t i, Origin origin) { return of(Kind::Int, &Value::int_, i, std::move(origin)); }
Value Value::unsigned_integer(std::uint64_t u, Origin origin) {
    return of(Kind::UInt, &Value::uint_, u, std::move(origin));
}
Value Value::floating(double f, Origin origin) { return of(Kind::Float, &Value::float_, f, std::move(origin)); }
Value Value::string(std::string s, Origin origin) {
    return of(Kind::String, &Value::string_, std::move(s), std::move(origin));
}
Value Value::list(List l, Origin origin) { return of(Kind::List, &Value::list_, std::move(l), std::move(origin)); }
Value Value::table(Table t, Origin origin) { return of(Kind::Table, &Value::table_, std::move(t), std::move(origin)); }

// Merges two tables key by key and replaces everything else whole, lists included. With db {host:
// a, port: 1} in the tree and db {port: 2} in the layer, the result is db {host: a, port: 2}.
void merge_into(Table& tree, const Table& layer) {
    for (const auto& [key, value] : layer) {
        Value* existing = tree.find(key);
        if (existing && existing->kind() == Value::Kind::Table && value.kind() == Value::Kind::Table) {
            merge_into(existing->as_table(), value.as_table());
        } else {
            // The copied value brings its own origin along, so a later error names the layer it
            // came from.
            tree.set(key, value);
        }
    }
}

}  // namespace quelm_common::config
