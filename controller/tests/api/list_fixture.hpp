// A small fixture of rows in every listed table, and a plain in-memory evaluation of a
// query record over the same rows, to compare the database's answers with.
#pragma once

#include "../repo_fixture.hpp"
#include "api/schema/list_queries.hpp"
#include "api/schema/task_query.hpp"
#include "db/filter/folder.hpp"

#include <quelm/common/datetime.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace quelm_controller::api::test {

using db::Timestamp;
using db::Value;

// One fixture row as the filters see it: member key -> stored text (absent: NULL).
struct Row {
    // Built by the add_ functions: a task's uuid, "u0/n'2" for a machine, "a_b/n'2" for a network,
    // the bare name for a network template. Tests must form the same text from an answer to
    // compare the two.
    std::string id;  // what the list answers identify the row by
    std::map<std::string, std::string> text;
    // Kept apart from the text map because date filters compare it as a point in time and not as a
    // string.
    Timestamp created_at;
};

// Decodes UTF-8 into code points (the fixture's texts are valid UTF-8).
inline std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // The lead byte gives the sequence length n, and 0x7F >> n masks off its length bits (0x1F for
    // two bytes, 0x0F for three, 0x07 for four). Each following byte adds six bits. For C3 BC:
    // 0xC3 & 0x1F is 3, and 3 << 6 | 0x3C is 0xFC. The bound on k keeps a cut-off last sequence
    // from reading past the end.
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (s[i + k] & 0x3F);
        out.push_back(c);
        i += n;
    }
    return out;
}

// LIKE without an escape character: "%" any run, "_" one character; SQLite folds ASCII case.
inline bool like(std::string_view text, std::string_view pattern, bool fold_ascii) {
    // Folds only A to Z. A non-ASCII capital such as U+00DC therefore stays different from U+00FC
    // even when folding is on.
    auto fold = [&](char32_t c) { return fold_ascii && c >= 'A' && c <= 'Z' ? c + 32 : c; };
    // Both sides are compared by code point, so "_" consumes one character such as U+00FC and not
    // just one of its two bytes.
    auto t = code_points(text), p = code_points(pattern);
    // m[i][j] says whether the first i pattern characters match the first j text characters. Row
    // and column 0 stand for the empty prefixes, hence the extra element in each dimension.
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(t.size() + 1, 0));
    m[0][0] = 1;
    for (std::size_t i = 1; i <= p.size(); ++i) {
        // Against empty text a pattern prefix matches only while it consists entirely of "%".
        m[i][0] = p[i - 1] == '%' && m[i - 1][0];
        for (std::size_t j = 1; j <= t.size(); ++j) {
            // "%" either matches nothing (the row above) or takes one more text character (the
            // cell to the left). Any other pattern character takes exactly one text character, so
            // it continues from the diagonal cell; when it differs, the cell stays 0.
            if (p[i - 1] == '%') m[i][j] = m[i - 1][j] || m[i][j - 1];
            else if (p[i - 1] == '_' || fold(p[i - 1]) == fold(t[j - 1])) m[i][j] = m[i - 1][j - 1];
        }
    }
    return m[p.size()][t.size()];
}

// Whether a row passes every present member of a record.
class EvalFolder {
public:
    // Keeps a reference to the row, so the row must outlive the folder. postgres selects
    // case-sensitive matching for contains; SQLite's LIKE folds ASCII case.
    EvalFolder(const Row& row, bool postgres) : row_(row), postgres_(postgres) {}

    template <typename Field>
    void fold_field(Field f, const std::optional<filter::StringFilterValue>& v) {
        // An absent filter places no restriction on the row, whatever the row holds.
        if (!v) return;
        auto s = value(f);
        // A NULL column satisfies no filter, as a SQL comparison with NULL is never true. The row
        // is rejected even though other members may match.
        if (!s) return fail();
        // eq and contains look only at the first value, so the list must not be empty. The default
        // branch serves in, where one equal value is enough.
        switch (v->op) {
            case filter::FilterOperator::eq: pass_ = pass_ && *s == v->values.front(); break;
            case filter::FilterOperator::contains:
                // The filter value goes into the pattern unescaped, so its own wildcards stay
                // active: contains "a_b" also accepts "aXb", and contains "100%" also accepts
                // "1000".
                pass_ = pass_ && like(*s, "%" + v->values.front() + "%", !postgres_);
                break;
            default: pass_ = pass_ && std::count(v->values.begin(), v->values.end(), *s) > 0;
        }
    }
    template <typename Field, typename T>
    void fold_field(Field f, const std::optional<filter::EnumFilterValue<T>>& v) {
        if (!v) return;
        auto s = value(f);
        if (!s) return fail();
        // eq and in share this path: the row passes if one listed value equals its text. An empty
        // list would reject the row.
        bool any = false;
        for (const auto& x : v->values) {
            // Free-text members compare directly. Real enumerations are first turned into their
            // stored text through the table indexed by enumerator value, so that table must follow
            // the enumerator order.
            if constexpr (std::is_same_v<T, std::string>) any = any || x == *s;
            else any = any || filter::EnumText<T>::texts()[static_cast<std::size_t>(x)] == *s;
        }
        pass_ = pass_ && any;
    }
    template <typename Field>
    void fold_field(Field, const std::optional<filter::DateTimeFilterValue>& v) {
        if (!v) return;
        // Ignores which field was passed and reads created_at, the one timestamp a row carries. A
        // record filtering on another date member would need a further column in Row.
        const auto& a = row_.created_at;
        const auto& b = v->value;
        switch (v->op) {
            case filter::FilterOperator::lt: pass_ = pass_ && a < b; break;
            case filter::FilterOperator::le: pass_ = pass_ && a <= b; break;
            case filter::FilterOperator::gt: pass_ = pass_ && a > b; break;
            case filter::FilterOperator::ge: pass_ = pass_ && a >= b; break;
            default: pass_ = pass_ && a == b;
        }
    }
    // Meaningful once the record has been folded. A record with no filters set leaves the initial
    // true, so the row passes.
    bool passed() const { return pass_; }

private:
    template <typename Field>
    std::optional<std::string> value(Field f) const {
        // Looks the member up by its key, so the map keys written by the add_ functions must equal
        // the record's member keys. A missing entry is reported as nullopt, which the callers
        // treat as NULL.
        auto it = row_.text.find(std::string(key(f)));
        if (it == row_.text.end()) return std::nullopt;
        return it->second;
    }
    void fail() { pass_ = false; }

    const Row& row_;
    bool postgres_;
    // Only ever goes from true to false: each filter is combined with and, so the order in which
    // members are folded does not matter.
    bool pass_ = true;
};

template <typename Record>
std::set<std::string> expected_ids(const Record& record, const std::vector<Row>& rows, bool postgres) {
    // A set, so the order of the rows plays no part in the comparison; ids must be distinct, or
    // two rows would collapse into one.
    std::set<std::string> out;
    for (const auto& r : rows)
        if (record.struct_fold(EvalFolder(r, postgres)).passed()) out.insert(r.id);
    return out;
}

// The texts stored in the fixture: LIKE wildcards, case, quotes, backslashes, non-ASCII.
inline const std::vector<std::string>& fixture_names() {
    // The add_ functions index this list by position and take remainders of its size, ten. Adding
    // or moving a name changes which names, nodes, states and distros meet in a row. The pairs
    // "a_b"/"aXb" and "100%"/"1000" differ only where a wildcard would match, "a_b"/"A_B" only in
    // case.
    static const std::vector<std::string> names = {"a_b", "aXb", "A_B", "100%", "1000", "x'y", "b\\s", "\xC3\xBCn\xC3\xAF", "\xC3\x9Cn\xC3\xAF", ""};
    return names;
}

// Each add_ function inserts rows and returns the same data as Row values, which expected_ids then
// filters in memory. The inserted values and the returned ones must be kept in step, or the
// comparison with the database tests nothing useful.
class ListFixture : public db::test::RepoTest {
protected:
    // INSERT with enumeration columns cast on PostgreSQL.
    void insert(std::string_view table, std::vector<std::pair<std::string, Value>> values,
                const std::map<std::string, std::string>& enum_types = {}) {
        std::string names, marks;
        db::Params params;
        for (auto& [column, value] : values) {
            // params is still empty only at the first column, because the value is pushed further
            // down; that is what keeps a comma from leading either list.
            if (!params.empty()) names += ", ", marks += ", ";
            names += column;
            params.push_back(std::move(value));
            // Taken after the push, so placeholders are numbered from 1 and match the position of
            // their value.
            std::string mark = db::condition::placeholder(params.size());
            auto type = enum_types.find(column);
            // PostgreSQL does not convert a text parameter to an enumeration type by itself, so
            // the cast is written into the statement. Columns missing from enum_types get the bare
            // placeholder.
            if (type != enum_types.end() && postgres()) mark = "CAST(" + mark + " AS " + type->second + ")";
            marks += mark;
        }
        // Table and column names are joined in as they are; only the values are bound, which is
        // why names such as "n'2" need no quoting.
        sql("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")", params);
    }

    // Counts minutes from 2025-01-01 00:00:00 UTC. The second argument grows along with the first,
    // so instants of different minutes also differ below the second: at(3) is 1735689780 with
    // 3000.
    static Timestamp at(int minute) { return Timestamp::from_unix(1735689600 + minute * 60, minute * 1000); }

    // Nodes n0..: name from the fixture names, connection states in turn.
    std::vector<Row> add_nodes() {
        std::vector<Row> rows;
        const char* states[] = {"DISCONNECTED", "CONNECTED", "CONNECTING", "ERROR"};
        for (std::size_t i = 0; i < fixture_names().size(); ++i) {
            const std::string id = "n" + std::to_string(i);
            // Ten nodes over four states: the first two states occur three times, the last two
            // twice.
            const std::string state = states[i % 4];
            insert("nodes",
                   {{"node_id", Value(id)}, {"name", Value(fixture_names()[i])}, {"url", Value("http://h")},
                    {"enabled", Value(true)}, {"connection_state", Value(state)}, {"last_seen", Value(0)}, {"created_at", Value(at(0))},
                    {"updated_at", Value(at(0))}},
                   {{"connection_state", "connection_state"}});
            rows.push_back({id, {{"name", fixture_names()[i]}, {"connection_state", state}}, at(0)});
        }
        return rows;
    }

    // Tasks whose created_at are minutes apart; some without node or resource.
    std::vector<Row> add_tasks() {
        std::vector<Row> rows;
        const char* statuses[] = {"PENDING", "RUNNING", "COMPLETED", "FAILED", "CANCELLED"};
        const char* operations[] = {"start", "stop", "suspend", "delete", "add_disk", "create"};
        const char* resources[] = {"ve", "vn", "ve_template", "node"};
        // The cycles of 5, 6 and 4 run out of step over the twelve tasks, so filters on status,
        // operation and resource type select different subsets. PENDING, for example, falls on
        // tasks 0, 5 and 10.
        for (int i = 0; i < 12; ++i) {
            const auto uuid = quelm_common::uuid::Uuid::new_v4();
            Row r{uuid.to_string(),
                  {{"status", statuses[i % 5]}, {"operation_type", operations[i % 6]}, {"resource_type", resources[i % 4]}},
                  at(i)};
            std::vector<std::pair<std::string, Value>> values = {
                {"instance_uuid", Value(uuid)},          {"task_name", Value("T")},
                {"task_data", Value(R"({"type":"T","value":{}})")}, {"status", Value(statuses[i % 5])},
                {"operation_type", Value(operations[i % 6])}, {"resource_type", Value(resources[i % 4])},
                {"created_at", Value(at(i))},            {"updated_at", Value(at(i))}};
            // Tasks 2, 5, 8 and 11 get no node_id. Leaving the column out of the INSERT and the
            // key out of the map keeps database and evaluation agreed on NULL.
            if (i % 3 != 2) {
                // Node ids are drawn from the awkward names, not from add_nodes. Task 9 stores the
                // empty string, which must be told apart from the NULL of its neighbours.
                const std::string node = fixture_names()[i % fixture_names().size()];
                values.emplace_back("node_id", Value(node));
                r.text["node_id"] = node;
            }
            // Tasks 3, 7 and 11 have no resource_id, so task 11 lacks both columns.
            if (i % 4 != 3) {
                const std::string resource = "r" + std::to_string(i % 3);
                values.emplace_back("resource_id", Value(resource));
                r.text["resource_id"] = resource;
            }
            insert("durable_tasks", std::move(values),
                   {{"status", "task_status"}, {"operation_type", "operation_type"}, {"resource_type", "resource_type"}});
            rows.push_back(std::move(r));
        }
        return rows;
    }

    // VEs (or VE templates) u0..: names from the fixture, two nodes, repeated vcpus.
    std::vector<Row> add_machines(std::string_view table) {
        std::vector<Row> rows;
        const char* kinds[] = {"VM", "CT", "VM"};
        // "RUNNING" and "running" differ only in case: a state filter must tell them apart on
        // either database.
        const char* states[] = {"RUNNING", "STOPPED", "running"};
        for (std::size_t i = 0; i < fixture_names().size(); ++i) {
            const std::string uuid = "u" + std::to_string(i);
            // The quote in the node id of even rows would break a statement that pasted the value
            // into its text.
            const std::string node = i % 2 ? "n1" : "n'2";
            // Shifted by three so that name and distro differ within a row: row 0 has "a_b" and
            // "100%". A filter applied to the wrong column then gives a visibly different answer.
            const std::string distro = fixture_names()[(i + 3) % fixture_names().size()];
            // vcpus takes the values 1, 5 and 9 over and over, so sorting by it produces ties,
            // while memory is different in each row.
            std::vector<std::pair<std::string, Value>> values = {
                {"uuid", Value(uuid)}, {"name", Value(fixture_names()[i])}, {"kind", Value(kinds[i % 3])},
                {"vcpus", Value(static_cast<int>(i % 3) * 4 + 1)}, {"memory", Value(static_cast<int>(i) * 1024)},
                {"state", Value(states[i % 3])}, {"node_id", Value(node)}, {"disks", Value("[]")},
                {"cdroms", Value("[]")}, {"ifaces", Value("[]")}, {"hostname", Value("h")},
                {"description", Value("d")}, {"extra", Value("{}")}, {"os_distro", Value(distro)},
                {"created_at", Value(at(0))}, {"updated_at", Value(at(0))}};
            insert(table, std::move(values));
            rows.push_back({uuid + "/" + node,
                            {{"name", fixture_names()[i]}, {"kind", kinds[i % 3]}, {"state", states[i % 3]},
                             {"node_id", node}, {"os_distro", distro}},
                            at(0)});
        }
        return rows;
    }

    std::vector<Row> add_vns() {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < fixture_names().size(); ++i) {
            const std::string node = i % 2 ? "n1" : "n'2";
            std::vector<std::pair<std::string, Value>> values = {
                {"name", Value(fixture_names()[i])}, {"description", Value("d")}, {"node_id", Value(node)}};
            // These columns take no part in the returned rows; they are filled with empty text
            // just to complete the INSERT.
            for (const char* c : {"bound_mac", "iface", "ipv4", "ipv6", "ipv4_dhcp", "ipv6_dhcp", "ipv4_mask",
                                  "ipv6_mask"})
                values.emplace_back(c, Value(""));
            values.emplace_back("created_at", Value(at(0)));
            values.emplace_back("updated_at", Value(at(0)));
            insert("vns", std::move(values));
            rows.push_back({fixture_names()[i] + "/" + node, {{"name", fixture_names()[i]}, {"node_id", node}}, at(0)});
        }
        return rows;
    }

    std::vector<Row> add_ct_templates() {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < fixture_names().size(); ++i) {
            const std::string node = i % 2 ? "n1" : "n'2";
            // Shifted by five, again so that name and distro never coincide in a row: row 0 pairs
            // "a_b" with "x'y".
            const std::string distro = fixture_names()[(i + 5) % fixture_names().size()];
            insert("ct_templates", {{"name", Value(fixture_names()[i])}, {"node_id", Value(node)},
                                    {"os_distro", Value(distro)}, {"created_at", Value(at(0))},
                                    {"updated_at", Value(at(0))}});
            rows.push_back({fixture_names()[i] + "/" + node,
                            {{"name", fixture_names()[i]}, {"node_id", node}, {"os_distro", distro}},
                            at(0)});
        }
        return rows;
    }

    std::vector<Row> add_vn_templates() {
        std::vector<Row> rows;
        for (std::size_t i = 0; i < fixture_names().size(); ++i) {
            const auto id = quelm_common::uuid::Uuid::new_v4();
            insert("vn_templates", {{"id", Value(id)}, {"name", Value(fixture_names()[i])},
                                    {"created_at", Value(at(static_cast<int>(i % 4)))},
                                    {"updated_at", Value(at(static_cast<int>(i)))}});
            // The name serves as id because the generated uuid is not passed on. created_at
            // repeats every four rows (rows 0, 4 and 8 share one instant), which gives ties when
            // sorting by it, whereas updated_at is distinct.
            rows.push_back({fixture_names()[i], {{"name", fixture_names()[i]}}, at(static_cast<int>(i % 4))});
        }
        return rows;
    }
};

}  // namespace quelm_controller::api::test
