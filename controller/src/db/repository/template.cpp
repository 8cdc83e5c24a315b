/*
 * Lists container and VE templates as one merged, grouped set, read with a single statement and
 * then ordered and cut again in memory. get_page composes the SQL while collecting its parameters,
 * decodes the rows, and hands them to apply_sorting and then apply_cursor_filter. That order
 * matters, because the cursor filter drops a leading run of the list and is right only on sorted
 * items. build_and_execute_query gives the same page without the row count.
 */
#include "db/repository/template.hpp"

#include "api/schema/list_queries.hpp"

#include <quelm/common/log.hpp>

#include <algorithm>

namespace quelm_controller::db::repository::template_ {

namespace {

constexpr std::string_view kTarget = "quelm_controller::db::repository::template";
namespace c = condition;

using api::field::Field;
// These are columns of the merged subquery, where `kind` is the computed one. All three keep the
// default Text kind.
constexpr SortColumn kSortColumns[] = {
    {Field::name, "name"}, {Field::os_distro, "os_distro"}, {Field::kind, "kind"}};

// Points into `t`, so the result must not outlive it. Null depends on the field alone, never on
// the template's contents.
const std::string* field_text(const Template& t, Field field) {
    switch (field) {
        case Field::name: return &t.name;
        case Field::os_distro: return &t.os_distro;
        case Field::kind: return &t.kind;
        default: return nullptr;
    }
}

// Byte-wise comparison of a field, reversed for a descending field.
int compare(std::string_view a, std::string_view b, c::Order order) {
    // Only the sign of compare() is specified, so it is cut to -1, 0 or 1 before a descending
    // order negates it.
    const int r = a.compare(b);
    const int sign = r < 0 ? -1 : r > 0 ? 1 : 0;
    return order == c::Order::Asc ? sign : -sign;
}

}  // namespace

tl::expected<Page, DbError> TemplateRepository::get_page(Connection& conn, const c::Condition& filter,
                                                          const PaginationParams& page) {
    const bool pg = conn.is_postgres();
    // On PostgreSQL the merged texts compare in byte order, as the in-memory steps do.
    const std::string collate = pg ? " COLLATE \"C\"" : "";
    Params params;
    // Stores the text and returns the placeholder for its position, counted from 1. Each
    // placeholder carries the number of its own value, so several calls inside one expression stay
    // correct in whatever order they are evaluated.
    auto bind = [&](std::string text) {
        params.push_back(Value(std::move(text)));
        return c::placeholder(params.size());
    };
    auto text_column = [&](std::string_view column) {
        return pg ? "CAST(" + std::string(column) + " AS TEXT)" + collate : std::string(column);
    };
    const std::string ct_kind = pg ? "CAST(" + bind("CT_OS_TEMPLATE") + " AS TEXT)" + collate : bind("CT_OS_TEMPLATE");
    // The stored kind is mapped to the listed one: "CT" gives "CT_VE_TEMPLATE", "VM" gives
    // "VM_VE_TEMPLATE", and anything else, NULL included, falls to "VE_TEMPLATE".
    std::string ve_kind = "CASE WHEN kind = " + bind("CT") + " THEN " + bind("CT_VE_TEMPLATE") + " WHEN kind = " +
                          bind("VM") + " THEN " + bind("VM_VE_TEMPLATE") + " ELSE " + bind("VE_TEMPLATE") + " END";
    if (pg) ve_kind = "CAST(" + ve_kind + " AS TEXT)" + collate;
    // Both halves must yield the same columns in the same order, since UNION ALL matches them by
    // position. The identifier differs: container templates are identified by name, VE templates
    // by uuid.
    auto half = [&](std::string_view table, const std::string& kind, std::string_view id_column) {
        return "SELECT " + text_column("name") + " AS name, description, " + text_column("os_distro") +
               " AS os_distro, " + kind + " AS kind, node_id, " + std::string(id_column) + " AS template_id FROM " +
               std::string(table);
    };
    std::string text = "SELECT name, description, os_distro, kind, ";
    // Collects the places of one group: a template that is equal in name, description, os_distro
    // and kind on nodes "a" and "b" becomes one row with two objects.
    text += pg ? "JSON_AGG(JSON_BUILD_OBJECT('node_id', node_id, 'id', template_id))"
               : "JSON_GROUP_ARRAY(JSON_OBJECT('node_id', node_id, 'id', template_id))";
    text += " AS objects FROM (" + half("ct_templates", ct_kind, "name") + " UNION ALL " +
            half("ve_templates", ve_kind, "uuid") + ") AS unified_templates";

    // The condition applies outside the subquery, because `kind` exists there as a computed column
    // that a filter can name.
    auto where = c::Condition::all();
    where.add(filter);
    // A cursor whose length differs from the sort list adds no condition here; apply_cursor_filter
    // rejects it once the rows are read.
    if (page.cursor && page.cursor->size() == page.sort.size() && !page.sort.empty()) {
        auto continuation = c::Condition::any();
        auto prefix = c::Condition::all();
        for (std::size_t i = 0; i < page.sort.size(); ++i) {
            const auto* column = find_sort_column(kSortColumns, page.sort[i].field);
            if (!column) continue;
            auto value = cursor_value((*page.cursor)[i], SortColumn::Kind::Text);
            if (!value) continue;
            apply_cursor_condition(continuation, prefix, order_of(page.sort[i].direction), column->column, *value);
        }
        where.add(std::move(continuation));
    }
    // Rendered after the kind names are bound. Those take six parameters, so the first value of
    // the filter or cursor becomes number 7.
    text += " WHERE ";
    where.render(text, params, conn.backend());
    text += " GROUP BY name, description, os_distro, kind ORDER BY ";
    bool ordered = false;
    for (const auto& s : page.sort) {
        // The empty Template serves only to ask whether the field has a column; the pointer is not
        // kept.
        if (!field_text(Template{}, s.field)) continue;
        text += std::string(ordered ? ", " : "") + std::string(api::field::key(s.field)) +
                (s.direction == api::schema::SortDirection::asc ? " ASC" : " DESC");
        ordered = true;
    }
    // With no usable sort field, ordering by all four grouping columns leaves no ties, so LIMIT
    // cuts a well-defined order.
    if (!ordered) text += "name ASC, description ASC, os_distro ASC, kind ASC";
    text += " LIMIT " + std::to_string(page.limit);

    auto rows = conn.query(text, params);
    if (!rows) return tl::unexpected(std::move(rows.error()));
    std::vector<Template> items;
    for (auto row : *rows) {
        Template t;
        for (auto [field, out] : {std::pair{"name", &t.name}, {"description", &t.description},
                                  {"os_distro", &t.os_distro}, {"kind", &t.kind}}) {
            auto v = row.get<std::string>(field);
            if (!v) return tl::unexpected(std::move(v.error()));
            *out = std::move(*v);
        }
        // Unlike a text column, which fails the whole page when it cannot be read, bad objects
        // JSON costs only a warning, and the template keeps its default empty array.
        if (auto objects = row.get<nlohmann::json>("objects"); objects && objects->is_array()) {
            t.objects = std::move(*objects);
        } else {
            quelm_common::log::warn(kTarget, "Failed to parse objects JSON: {}",
                                    objects ? std::string("not an array") : objects.error().display());
        }
        items.push_back(std::move(t));
    }
    Page out{{}, items.size()};
    apply_sorting(items, page.sort);
    if (page.cursor)
        if (auto filtered = apply_cursor_filter(items, page.sort, *page.cursor); !filtered)
            return tl::unexpected(std::move(filtered.error()));
    if (items.size() > page.limit) items.resize(page.limit);
    out.items = std::move(items);
    return out;
}

tl::expected<std::vector<Template>, DbError> TemplateRepository::build_and_execute_query(
    Connection& conn, const c::Condition& filter, const PaginationParams& page) {
    auto read = get_page(conn, filter, page);
    if (!read) return tl::unexpected(std::move(read.error()));
    return std::move(read->items);
}

void TemplateRepository::apply_sorting(std::vector<Template>& items, const std::vector<SortField>& sort) {
    // The first sort field that differs decides. Testing `x` is enough, as `y` is null for the
    // same fields. Items equal in every field keep the order the database gave.
    std::stable_sort(items.begin(), items.end(), [&](const Template& a, const Template& b) {
        for (const auto& s : sort) {
            const auto* x = field_text(a, s.field);
            const auto* y = field_text(b, s.field);
            if (!x) continue;
            if (int r = compare(*x, *y, order_of(s.direction)); r != 0) return r < 0;
        }
        return false;
    });
}

tl::expected<void, DbError> TemplateRepository::apply_cursor_filter(std::vector<Template>& items,
                                                                    const std::vector<SortField>& sort,
                                                                    const std::vector<CursorValue>& cursor) {
    if (cursor.size() != sort.size())
        return tl::unexpected(DbError::custom("Cursor length must match sort fields length"));
    // True only for an item strictly past the cursor. Ascending by name with the cursor "b", the
    // item "b" itself is not past it and "c" is; descending, compare() is reversed and "a" is past
    // it.
    auto after = [&](const Template& t) {
        for (std::size_t i = 0; i < sort.size(); ++i) {
            const auto* own = field_text(t, sort[i].field);
            const std::string mine = own ? *own : std::string();
            const auto* text = std::get_if<std::string>(&cursor[i]);
            const std::string theirs = text ? *text : std::string();
            if (int r = compare(mine, theirs, order_of(sort[i].direction)); r != 0) return r > 0;
        }
        return false;
    };
    // On sorted items everything before the first match is at or before the cursor. When nothing
    // matches, find_if gives the end and the list becomes empty.
    auto first = std::find_if(items.begin(), items.end(), after);
    items.erase(items.begin(), first);
    return {};
}

// Bare names refer to the merged subquery, so a filter on `kind` sees "CT_VE_TEMPLATE" rather than
// the stored "CT".
condition::Operand TemplateMapper::map_field(api::schema::TemplateQueryField field) {
    using F = api::schema::TemplateQueryField;
    switch (field) {
        case F::name: return condition::Column("name");
        case F::os_distro: return condition::Column("os_distro");
        case F::kind: return condition::Column("kind");
    }
    // Reached only by a value outside the listed enumerators.
    return condition::Column("name");
}

}  // namespace quelm_controller::db::repository::template_
