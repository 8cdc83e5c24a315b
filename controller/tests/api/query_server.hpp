// A loopback server whose test routes read the list endpoints' query records and list
// queries exactly as an endpoint does, and answer what they read (or the refusal).
#pragma once

#include "../../../server/tests/http_test_server.hpp"
#include "api/list/configs.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/task_query.hpp"

#include <quelm/common/datetime.hpp>
#include <quelm/server/extract_body.hpp>

#include <atomic>
#include <string>

namespace quelm_controller::api::test {

// A text naming every present member: "key=op:v1|v2;".
class DescribeFolder {
public:
    // Called by struct_fold for each member of a record. An absent member adds nothing, so the
    // finished text shows exactly which ones the reader filled; the overload of values() is picked
    // by the filter's type.
    template <typename Field, typename V>
    void fold_field(Field field, const std::optional<V>& value) {
        if (!value) return;
        out += std::string(key(field)) + "=" + std::string(filter::text(value->op)) + ":" + values(*value) + ";";
    }
    // Grows in fold order and is read from the folder that struct_fold returns.
    std::string out;

private:
    static std::string join(const std::vector<std::string>& texts) {
        std::string s;
        // The bar goes before each text but the first: a and b give "a|b", one text stands alone,
        // and an empty list gives "".
        for (std::size_t i = 0; i < texts.size(); ++i) s += (i ? "|" : "") + texts[i];
        return s;
    }
    static std::string values(const filter::StringFilterValue& v) { return join(v.values); }
    template <typename T>
    static std::string values(const filter::EnumFilterValue<T>& v) {
        std::vector<std::string> texts;
        for (const auto& x : v.values) {
            // The choice must be made at compile time, as a string cannot be cast to an index. For
            // a real enum the numeric value indexes texts(), so enumerators and table must keep
            // the same order, starting at 0.
            if constexpr (std::is_same_v<T, std::string>) texts.push_back(x);
            else texts.emplace_back(filter::EnumText<T>::texts()[static_cast<std::size_t>(x)]);
        }
        return join(texts);
    }
    // Holds a single moment rather than a list, so there is nothing to join.
    static std::string values(const filter::DateTimeFilterValue& v) {
        return quelm_common::datetime::format_rfc3339(v.value);
    }
};

template <typename Record>
std::string describe(const Record& r) {
    return r.struct_fold(DescribeFolder{}).out;
}

// For limit 20 and one sort field the text is "limit=20 sort=", then the key, a colon, the
// direction and a comma. " cursor=" appears only when a cursor was read, so an empty cursor
// differs from none.
inline std::string describe(const list::PaginationParams& p) {
    std::string out = "limit=";
    out += std::to_string(p.limit);
    out += " sort=";
    for (const auto& s : p.sort) out += std::string(field::key(s.field)) + ":" + std::string(schema::text(s.direction)) + ",";
    if (p.cursor) {
        out += " cursor=";
        for (const auto& c : *p.cursor) {
            // The mark keeps the types apart: the number 5 is written as #5 and the text 5 as '5'.
            if (const auto* number = std::get_if<std::int64_t>(&c)) {
                out += '#';
                out += std::to_string(*number);
            } else {
                out += '\'';
                out += std::get<std::string>(c);
                out += '\'';
            }
        }
    }
    return out;
}

// Counts what an endpoint would run after reading its query: a refused query runs nothing.
inline std::atomic<int> g_statements{0};

// A refusal from the reader is sent back unchanged, so tests see the very status and body that an
// endpoint would give.
template <typename Record>
quelm_server::Handler record_route() {
    return [](quelm_server::Request req) -> boost::asio::awaitable<quelm_server::Response> {
        auto record = quelm_server::extract::query(req, Record::read);
        if (!record) co_return std::move(record.error());
        // Counted before the reply is produced, so a client that has its answer already sees the
        // new count. The counter is shared by the whole process and not reset here; compare it
        // before and after a request.
        ++g_statements;
        co_return quelm_server::Response::text(200, describe(*record));
    };
}

// Reads in two stages: first the raw query, whose refusal is passed on as it is, then its check
// against the chosen list's configuration, whose error text is answered with 422. The captured
// value lives in the handler and not in the coroutine, so the handler must outlive the call.
inline quelm_server::Handler list_route(list::PaginationList which) {
    return [which](quelm_server::Request req) -> boost::asio::awaitable<quelm_server::Response> {
        auto query = quelm_server::extract::query(req, list::PaginationQuery::read);
        if (!query) co_return std::move(query.error());
        auto params = list::parse_pagination_query(*query, list::pagination_config(which));
        if (!params) co_return quelm_server::Response::text(422, params.error());
        ++g_statements;
        // The " meta" ending tells a query that named paging itself from one that got the same
        // parameters by default.
        co_return quelm_server::Response::text(200, describe(*params) + (query->names_paging() ? " meta" : ""));
    };
}

// Plain paths read filter records; those under /list/ read paging and sorting for one list each.
inline quelm_server::Router query_routes() {
    quelm_server::Router r;
    r.route("GET", "/tasks", record_route<schema::TaskResponseQuery>());
    r.route("GET", "/nodes", record_route<schema::NodeStatusQuery>());
    r.route("GET", "/ves", record_route<schema::VirtualEnvironmentQuery>());
    r.route("GET", "/node-ves", record_route<schema::NodeVirtualEnviromentQuery>());
    r.route("GET", "/vns", record_route<schema::VirtualNetworkQuery>());
    r.route("GET", "/templates", record_route<schema::TemplateQuery>());
    r.route("GET", "/list/ves", list_route(list::PaginationList::ve));
    r.route("GET", "/list/vns", list_route(list::PaginationList::vn));
    r.route("GET", "/list/ve-templates", list_route(list::PaginationList::ve_template));
    r.route("GET", "/list/ct-templates", list_route(list::PaginationList::ct_template));
    r.route("GET", "/list/vn-templates", list_route(list::PaginationList::vn_template));
    r.route("GET", "/list/templates", list_route(list::PaginationList::template_));
    r.route("GET", "/list/node-ves", list_route(list::PaginationList::node_ve));
    r.route("GET", "/list/node-vns", list_route(list::PaginationList::node_vn));
    return r;
}

// A status of 0 means that no reply could be read.
struct Answer {
    int status = 0;
    std::string body;
};

class QueryServer {
public:
    QueryServer() : server_(query_routes()) {}
    // Opens a new connection for each request, so no state carries over between calls on the
    // client side.
    Answer get(const std::string& target) {
        quelm_server::testing::Client client(server_.port());
        client.send(quelm_server::testing::get_request(target));
        auto r = client.read();
        if (!r) return {};
        return {static_cast<int>(r->result_int()), r->body()};
    }

private:
    quelm_server::testing::TestServer server_;
};

}  // namespace quelm_controller::api::test
