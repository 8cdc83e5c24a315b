// The sort entries and the metadata block of list answers.
#pragma once

#include "api/field.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_common::serde {
class JsonWriter;
}

namespace quelm_controller::api::schema {

enum class SortDirection { asc, desc };

constexpr std::string_view text(SortDirection d) { return d == SortDirection::asc ? "asc" : "desc"; }

// One entry of a sort list.
struct SortField {
    field::Field field = field::Field::name;
    SortDirection direction = SortDirection::asc;
    bool operator==(const SortField&) const = default;
};

// The metadata of a list answer: page size, optional count, next-page cursor, sort list.
struct ListMeta {
    std::uint16_t limit = 0;
    std::optional<std::uint64_t> count;
    std::optional<std::vector<std::string>> cursor;
    std::vector<SortField> sort;
};

// JSON: "asc"/"desc"; {"field","direction"}; {"limit","count","cursor","sort"} with nulls written.
void serde_write(quelm_common::serde::JsonWriter& w, SortDirection value);
void serde_write(quelm_common::serde::JsonWriter& w, const SortField& value);
void serde_write(quelm_common::serde::JsonWriter& w, const ListMeta& value);

}  // namespace quelm_controller::api::schema
