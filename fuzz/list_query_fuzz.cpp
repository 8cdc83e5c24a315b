// The query reader, every filter record, every list configuration's list query and the
// SQL fold on both backends, over arbitrary query strings. Beyond not crashing: a folded
// condition's SQL text depends only on the record's members, operators and piece counts
// (a record of the same shape with other values renders the same text), every value is
// one bound parameter, and checked list parameters stay within their rules.
#include "api/list/configs.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/task_query.hpp"
#include "db/filter/folder.hpp"

#include <quelm/common/serde/query.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace quelm_controller;
namespace c = db::condition;

// Column names that stand for each list's mapper; the fold's shape does not depend on them.
struct FixedMapper {
    template <typename Field>
    static c::Operand map_field(Field) {
        return c::Column("t.col");
    }
};

[[noreturn]] void fail() { std::abort(); }

// Writes a query string of the same shape with other values.
class TwinFolder {
public:
    template <typename Field, typename V>
    void fold_field(Field f, const std::optional<V>& v) {
        if (!v) return;
        query += std::string(key(f)) + "=" + std::string(api::filter::text(v->op)) + ":" + pieces(*v) + "&";
    }
    std::string query;

private:
    static std::string repeat(std::string_view piece, std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string(piece);
        return s;
    }
    static std::string pieces(const api::filter::StringFilterValue& v) { return repeat("v", v.values.size()); }
    template <typename T>
    static std::string pieces(const api::filter::EnumFilterValue<T>& v) {
        if constexpr (std::is_same_v<T, std::string>) return repeat("v", v.values.size());
        else return repeat(api::filter::EnumText<T>::texts().back(), v.values.size());
    }
    static std::string pieces(const api::filter::DateTimeFilterValue&) { return "2000-01-01T00:00:00Z"; }
};

struct Rendered {
    std::string sql;
    std::size_t params;
};

Rendered render(const c::Condition& condition, db::Backend backend) {
    Rendered r;
    db::Params params;
    condition.render(r.sql, params, backend);
    r.params = params.size();
    return r;
}

template <typename Record>
void fold_record(const quelm_common::serde::QueryPairs& pairs) {
    auto record = Record::read(pairs);
    if (!record) {
        if (record.error().path.empty() || record.error().message.empty()) fail();
        return;
    }
    auto twin = Record::read(quelm_common::serde::QueryPairs::parse(record->struct_fold(TwinFolder{}).query));
    if (!twin) fail();
    const auto condition = db::filter::fold<FixedMapper>(*record);
    const auto twin_condition = db::filter::fold<FixedMapper>(*twin);
    for (auto backend : {db::Backend::Sqlite, db::Backend::Postgres}) {
        auto a = render(condition, backend);
        auto b = render(twin_condition, backend);
        if (a.sql != b.sql || a.params != b.params) fail();
    }
}

void list_queries(const quelm_common::serde::QueryPairs& pairs) {
    auto query = api::list::PaginationQuery::read(pairs);
    if (!query) return;
    for (auto which : api::list::kPaginationLists) {
        const auto& config = api::list::pagination_config(which);
        auto params = api::list::parse_pagination_query(*query, config);
        if (!params) continue;
        if (params->limit < 1 || params->limit > 200) fail();
        for (auto f : config.default_sort()) {
            bool present = false;
            for (const auto& s : params->sort) present = present || s.field == f;
            if (!present) fail();
        }
        if (!params->cursor) continue;
        if (params->cursor->size() != params->sort.size()) fail();
        for (std::size_t i = 0; i < params->sort.size(); ++i) {
            const bool integer = config.type_of(params->sort[i].field) == api::list::FieldType::Integer;
            if (integer != std::holds_alternative<std::int64_t>((*params->cursor)[i])) fail();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = quelm_common::serde::QueryPairs::parse(text);
    using namespace quelm_controller::api::schema;
    fold_record<TaskResponseQuery>(pairs);
    fold_record<NodeStatusQuery>(pairs);
    fold_record<VirtualEnvironmentQuery>(pairs);
    fold_record<NodeVirtualEnviromentQuery>(pairs);
    fold_record<VirtualNetworkQuery>(pairs);
    fold_record<NodeVirtualNetworkQuery>(pairs);
    fold_record<CtTemplateQuery>(pairs);
    fold_record<VnTemplateQuery>(pairs);
    fold_record<TemplateQuery>(pairs);
    list_queries(pairs);
    return 0;
}
