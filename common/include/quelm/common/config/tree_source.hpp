// The record readers' view of the configuration tree, with the conversions of the
// configuration reader: texts for numbers, words for booleans, numbers for texts.
#pragma once

#include <string>

#include "quelm/common/config/value.hpp"
#include "quelm/common/serde/tree.hpp"

namespace quelm_common::serde {

template <>
struct TreeTraits<quelm_common::config::Value> {
    using Node = quelm_common::config::Value;
    using Kind = Node::Kind;
    static TreeKind kind(const Node& n) {
        switch (n.kind()) {
            case Kind::Null: return TreeKind::null;
            case Kind::Bool: return TreeKind::boolean;
            case Kind::Int: return n.as_int() < 0 ? TreeKind::i64 : TreeKind::u64;
            case Kind::UInt: return TreeKind::u64;
            case Kind::Float: return TreeKind::f64;
            case Kind::String: return TreeKind::string;
            case Kind::List: return TreeKind::array;
            case Kind::Table: return TreeKind::object;
        }
        return TreeKind::null;
    }
    static bool boolean(const Node& n) { return n.as_bool(); }
    static std::uint64_t u64(const Node& n) {
        return n.kind() == Kind::UInt ? n.as_uint() : static_cast<std::uint64_t>(n.as_int());
    }
    static std::int64_t i64(const Node& n) { return n.as_int(); }
    static double f64(const Node& n) { return n.as_float(); }
    static std::string_view string(const Node& n) { return n.as_string(); }
    static std::size_t size(const Node& n) { return n.kind() == Kind::List ? n.as_list().size() : n.as_table().size(); }
    static const Node& element(const Node& n, std::size_t i) { return n.as_list()[i]; }
    using member_iterator = std::vector<quelm_common::config::Entry>::const_iterator;
    static member_iterator members_begin(const Node& n) { return n.as_table().begin(); }
    static member_iterator members_end(const Node& n) { return n.as_table().end(); }
    static std::string_view key(const member_iterator& it) { return it->first; }
    static const Node& value(const member_iterator& it) { return it->second; }
    static nlohmann::json to_json(const Node& n);
};

}  // namespace quelm_common::serde

namespace quelm_common::config {

class ConfigSource : public quelm_common::serde::TreeSource<Value> {
public:
    explicit ConfigSource(const Value& root) : TreeSource(root) {}

    // Texts and booleans through the conversions, unless reading literally.
    bool read_string(std::string& out, std::string_view expecting) override;
    bool read_bool(bool& out, std::string_view expecting) override;

    // The value about to be read.
    const Value& value() const { return current(); }
    quelm_common::serde::Found found_here() const { return found(current()); }

    // A value the conversions cannot turn into the wanted kind; the error names its file.
    void fail_converted(const Value& v, std::string_view expected);

    // The failure's message, then " for key `{path}`" and, for a value from a file that the
    // conversions cannot take or, read as it is, of the wrong type, " in {file}".
    std::string error_text() const;

protected:
    // Notes the file of a value of the wrong type read as it is (the listener section).
    std::optional<quelm_common::serde::Position> failure_position(
        bool peeked, std::optional<quelm_common::serde::Source::Form> closing) override;

private:
    Origin failure_origin_;
};

// Scalar conversions of the configuration reader.
bool convert_u64(ConfigSource& src, std::uint64_t& out);
bool convert_u32(ConfigSource& src, std::uint32_t& out);
bool convert_text(ConfigSource& src, std::string& out);

}  // namespace quelm_common::config
