/*
 * Reads machine rows in two ways. ViewReader finds the column places once and then gives each row
 * as views into the result, without copying its texts. Where a row does not qualify it gives no
 * view, and Model::read is the path that yields an owning model or the error. Both depend on the
 * names in columns(), whose order also fixes the Col numbering.
 */
#include "db/model/ve.hpp"

namespace quelm_controller::db::model::ve {

const std::vector<condition::Column>& columns() {
    static const std::vector<condition::Column> all = {
        "id",     "node_id",     "uuid",        "name",     "kind",       "state",
        "vcpus",  "memory",      "disks",       "cdroms",   "ifaces",     "is_template",
        "hostname", "description", "os_distro", "extra",    "created_at", "updated_at"};
    return all;
}

std::string column_list(std::string_view prefix) { return condition::column_list(columns(), prefix); }

namespace {

// The places of the columns in columns()' order.
enum Col : std::size_t {
    // Each enumerator must equal its column's position in columns(): kVcpus is 6, and "vcpus" is
    // entry 6. A column added, removed or moved there has to change here and in kColumns too, or
    // cells are decoded as the wrong column.
    kId, kNodeId, kUuid, kName, kKind, kState, kVcpus, kMemory, kDisks, kCdroms,
    kIfaces, kIsTemplate, kHostname, kDescription, kOsDistro, kExtra, kCreatedAt, kUpdatedAt,
};

// The cell as Row::get reads it at once, or none.
bool text_of(const Cell& c, std::string_view& out) {
    if (c.type != Cell::Type::Text) return false;
    out = c.text;
    return true;
}
bool json_of(const Cell& c, quelm_common::serde::CompactJsonView& out) {
    // Blob cells are accepted as well as text, but only compact JSON passes, since the view keeps
    // the bytes unchanged.
    if (c.type != Cell::Type::Text && c.type != Cell::Type::Blob) return false;
    if (!quelm_common::serde::RawJson::is_compact(c.text)) return false;
    out.text = c.text;
    return true;
}
template <typename T, typename Decoded>
bool decoded(Decoded&& d, T& out) {
    if (!d) return false;
    out = *d;
    return true;
}

}  // namespace

// Keeps a reference to the rows, which must outlive this reader and the views it returns.
ViewReader::ViewReader(const Rows& rows) : rows_(rows) {
    const auto& all = columns();
    for (std::size_t i = 0; i < kColumns; ++i) {
        auto at = rows.column_index(all[i].str(), i);
        if (!at) {
            // The remaining places stay 0 and would point at the wrong column, so read() checks
            // complete_ before using them.
            complete_ = false;
            return;
        }
        at_[i] = *at;
    }
}

std::optional<View> ViewReader::read(std::size_t index) const {
    if (!complete_) return std::nullopt;
    const Backend b = rows_.backend();
    auto cell = [&](Col c) { return rows_.at(index, at_[c]); };
    View v;
    std::int64_t id = 0;
    bool is_template = false;
    // The chain stops at the first cell that does not fit, leaving v partly filled; it is then
    // dropped. The id and is_template values are decoded only to check them, so a row bad in
    // either still goes to Model::read.
    const bool read = decoded(codec::decode_int(b, cell(kId)), id) && text_of(cell(kNodeId), v.node_id) &&
                      text_of(cell(kUuid), v.uuid) && text_of(cell(kName), v.name) && text_of(cell(kKind), v.kind) &&
                      text_of(cell(kState), v.state) &&
                      decoded(codec::decode_narrow<std::int32_t>(b, cell(kVcpus)), v.vcpus) &&
                      decoded(codec::decode_int(b, cell(kMemory)), v.memory) && json_of(cell(kDisks), v.disks) &&
                      json_of(cell(kCdroms), v.cdroms) && json_of(cell(kIfaces), v.ifaces) &&
                      text_of(cell(kHostname), v.hostname) && text_of(cell(kDescription), v.description) &&
                      text_of(cell(kOsDistro), v.os_distro) && json_of(cell(kExtra), v.extra) &&
                      decoded(codec::decode_timestamp(b, cell(kCreatedAt)), v.created_at) &&
                      decoded(codec::decode_timestamp(b, cell(kUpdatedAt)), v.updated_at) &&
                      cell(kIsTemplate).type != Cell::Type::Null &&
                      decoded(codec::decode_bool(b, cell(kIsTemplate)), is_template);
    if (!read) return std::nullopt;
    return v;
}

tl::expected<Model, DbError> Model::read(const Row& row) {
    Model m;
    // is_template is read separately because the shared reader also serves machine templates and
    // leaves that column out.
    if (auto shared = read_machine_columns(row, m); !shared) return tl::unexpected(std::move(shared.error()));
    QUELM_DB_READ(row, m, is_template);
    return m;
}

}  // namespace quelm_controller::db::model::ve
