// Query records of the list endpoints: one optional filter value per filterable member,
// read from the query string and folded, member by member in declaration order, through a
// folder (the SQL condition builder, the OpenAPI parameter builder).
//
// QUELM_QUERY_RECORD(Record, MEMBERS) declares, from an X-list of (member, value kind):
//   enum class RecordField { member, ... };   the field enumeration, in declaration order
//   key(RecordField)                          the member's query key
//   struct Record {
//     std::optional<kind> member; ...
//     Folder struct_fold(Folder) const;        calls folder.fold_field(field, member) per member
//     static read(const QueryPairs&);          the query-string reader
//   };
#pragma once

#include "api/filter/value.hpp"

#include <quelm/common/serde/query.hpp>

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelm_controller::api::filter {

// The single value of a member's key group: none when empty; "unsupported value" for a key
// given more than once; a NUL byte refused.
tl::expected<std::optional<std::string_view>, quelm_common::serde::QueryError> member_value(
    const quelm_common::serde::QueryGroup& group);

template <typename V>
tl::expected<void, std::string> read_member(std::optional<V>& out, std::string_view value) {
    auto parsed = read_filter_text<V>(value);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    out = std::move(*parsed);
    return {};
}

// Reads the members of `Record` whose keys occur in the query, in the order of each key's
// first occurrence; other keys are skipped. The first failing member fails the record.
template <typename Record>
tl::expected<Record, quelm_common::serde::QueryError> read_query_record(const quelm_common::serde::QueryPairs& pairs,
                                                                        std::span<const std::string_view> keys) {
    Record record;
    for (const auto& group : pairs.groups()) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != group.key) continue;
            auto value = member_value(group);
            if (!value) return tl::unexpected(std::move(value.error()));
            if (!*value) break;
            auto read = record.read_member(static_cast<typename Record::Field>(i), **value);
            if (!read) return tl::unexpected(quelm_common::serde::QueryError{group.key, std::move(read.error())});
            break;
        }
    }
    return record;
}

}  // namespace quelm_controller::api::filter

#define QUELM_QUERY_FIELD_VALUE(member, V) member,
#define QUELM_QUERY_FIELD_KEY(member, V) #member,
#define QUELM_QUERY_MEMBER(member, V) std::optional<V> member;
#define QUELM_QUERY_FOLD(member, V) folder.fold_field(Field::member, member);
#define QUELM_QUERY_READ(member, V) \
    case Field::member: return ::quelm_controller::api::filter::read_member(member, value);

#define QUELM_QUERY_RECORD(Record, MEMBERS)                                                                \
    enum class Record##Field { MEMBERS(QUELM_QUERY_FIELD_VALUE) };                                          \
    inline constexpr std::string_view Record##Keys[] = {MEMBERS(QUELM_QUERY_FIELD_KEY)};                   \
    constexpr std::string_view key(Record##Field f) { return Record##Keys[static_cast<std::size_t>(f)]; } \
    struct Record {                                                                                         \
        using Field = Record##Field;                                                                        \
        MEMBERS(QUELM_QUERY_MEMBER)                                                                         \
        bool operator==(const Record&) const = default;                                                    \
        template <typename Folder>                                                                          \
        Folder struct_fold(Folder folder) const {                                                           \
            MEMBERS(QUELM_QUERY_FOLD)                                                                       \
            return folder;                                                                                  \
        }                                                                                                   \
        tl::expected<void, std::string> read_member(Field field, std::string_view value) {                 \
            switch (field) { MEMBERS(QUELM_QUERY_READ) }                                                    \
            return {};                                                                                      \
        }                                                                                                   \
        static tl::expected<Record, ::quelm_common::serde::QueryError> read(                               \
            const ::quelm_common::serde::QueryPairs& pairs) {                                               \
            return ::quelm_controller::api::filter::read_query_record<Record>(pairs, Record##Keys);       \
        }                                                                                                   \
    };
