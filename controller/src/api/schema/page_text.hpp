// List pages written straight from their rows: `{"<list>":[...],"meta":...}`, shared by the
// list bodies of records built from rows (VEs, VNs).
#pragma once

#include "api/schema/list_meta.hpp"
#include "api/schema/task.hpp"

#include <quelm/common/serde/writer.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quelm_controller::api::schema {

// `{"<list>":[...],"meta":...}`, each item written by `write_item`.
template <class Items, class WriteItem>
void write_page(quelm_common::serde::JsonWriter& w, std::string_view list, Items& items,
                const std::optional<ListMeta>& meta, WriteItem write_item) {
    w.begin_object();
    w.key(list);
    w.begin_array();
    for (auto& item : items) write_item(item);
    w.end_array();
    w.member("meta", meta);
    w.end_object();
}

// The page's text, its room set aside from `size_hint` of each row; each row's record is
// built from the row by `record`, written and dropped in turn, so that the page's records
// are never all held at once.
template <class Rows, class SizeHint, class Record>
std::string page_text(std::string_view list, Rows& rows, const std::optional<ListMeta>& meta, SizeHint size_hint,
                      Record record) {
    std::size_t size = 256;
    for (const auto& row : rows) size += size_hint(row);
    std::string out;
    out.reserve(size);
    quelm_common::serde::JsonWriter w(out);
    write_page(w, list, rows, meta, [&](auto& row) { w.value(record(row)); });
    return out;
}

// A page of rows read without their tasks: each item is `Item{record(row)}`, "tasks" left out.
template <class Item, class Rows, class SizeHint, class Record>
std::string rows_page_text(std::string_view list, Rows& rows, const std::optional<ListMeta>& meta,
                           SizeHint size_hint, Record record) {
    return page_text(list, rows, meta, size_hint,
                     [&](auto& row) { return Item{record(std::move(row)), std::nullopt}; });
}

// A page of rows that each pair a model (`model` picks it out of the row) with its tasks
// (`tasks`): each item is `Item{record(model), the tasks' records}`.
template <class Item, class Rows, class Model, class SizeHint, class Record>
std::string rows_with_tasks_page_text(std::string_view list, Rows& rows, const std::optional<ListMeta>& meta,
                                      Model model, SizeHint size_hint, Record record) {
    // About the length of one task's record beside its row's.
    constexpr std::size_t kTaskSize = 512;
    return page_text(
        list, rows, meta,
        [&](const auto& row) { return size_hint(std::invoke(model, row)) + kTaskSize * row.tasks.size(); },
        [&](auto& row) {
            return Item{record(std::move(std::invoke(model, row))), TaskResponse::from_all(std::move(row.tasks))};
        });
}

}  // namespace quelm_controller::api::schema
