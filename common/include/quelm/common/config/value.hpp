// The layered configuration tree: tables with text keys, lists and scalars, each value
// remembering where it came from (a file, or nothing for the command line).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelm_common::config {

class Value;
using Origin = std::shared_ptr<const std::string>;  // file path relative to the working directory
using List = std::vector<Value>;
using Entry = std::pair<std::string, Value>;

// Members in the order they stand in the source; every key occurs once.
class Table {
public:
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // Replaces the value of an existing key in place, or appends the key.
    Value& set(std::string key, Value value);
    bool erase(std::string_view key);

    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;
    std::size_t size() const;
    bool empty() const;

private:
    std::vector<Entry> entries_;
};

class Value {
public:
    enum class Kind { Null, Bool, Int, UInt, Float, String, List, Table };

    Value() = default;
    static Value null(Origin origin = {});
    static Value boolean(bool v, Origin origin = {});
    static Value integer(std::int64_t v, Origin origin = {});
    static Value unsigned_integer(std::uint64_t v, Origin origin = {});
    static Value floating(double v, Origin origin = {});
    static Value string(std::string v, Origin origin = {});
    static Value list(List v, Origin origin = {});
    static Value table(Table v, Origin origin = {});

    Kind kind() const { return kind_; }
    const Origin& origin() const { return origin_; }

    bool as_bool() const { return bool_; }
    std::int64_t as_int() const { return int_; }
    std::uint64_t as_uint() const { return uint_; }
    double as_float() const { return float_; }
    const std::string& as_string() const { return string_; }
    const List& as_list() const { return list_; }
    List& as_list() { return list_; }
    const Table& as_table() const { return table_; }
    Table& as_table() { return table_; }

private:
    template <class T>
    static Value of(Kind kind, T Value::*member, T content, Origin origin);

    Kind kind_ = Kind::Null;
    Origin origin_;
    bool bool_ = false;
    std::int64_t int_ = 0;
    std::uint64_t uint_ = 0;
    double float_ = 0;
    std::string string_;
    List list_;
    Table table_;
};

// Lays `layer` over `tree` key by key: where both hold a table under a key the tables merge
// recursively, any other value of the layer replaces what the tree holds.
void merge_into(Table& tree, const Table& layer);

}  // namespace quelm_common::config
