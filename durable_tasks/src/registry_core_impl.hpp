// Member definitions of TaskTypeRegistry, included by the two modules that instantiate it.
#pragma once

#include "registry_core.hpp"

#include <quelm/common/serde/error.hpp>
#include <quelm/common/serde/tree.hpp>

#include <algorithm>

namespace durable_tasks::detail {

template <class Reader>
void TaskTypeRegistry<Reader>::add(std::string_view name, Reader reader) {
    // The acquire load pairs with the release store in built(); once the table exists, a new
    // registration would never reach it.
    if (is_built_.load(std::memory_order_acquire)) late_registration(interface_, name);
    registrations_.emplace_back(std::string(name), reader);
}

template <class Reader>
auto TaskTypeRegistry<Reader>::built() -> const Built& {
    std::call_once(once_, [this] {
        for (const auto& [name, reader] : registrations_) {
            auto [it, inserted] = built_.by_name.try_emplace(name, reader);
            // A repeated name loses its reader but keeps its key, so read() can tell it from an
            // unknown name. Registering "A" three times leaves one empty entry in by_name and
            // three "A" in names.
            if (!inserted) it->second.reset();
            built_.names.push_back(name);
        }
        std::sort(built_.names.begin(), built_.names.end());
        // The views point into the strings of `names`, so they are taken only after the last
        // push_back and the sort, which move those strings around.
        built_.name_views.assign(built_.names.begin(), built_.names.end());
        is_built_.store(true, std::memory_order_release);
    });
    return built_;
}

template <class Reader>
auto TaskTypeRegistry<Reader>::read(const nlohmann::json& data) -> std::invoke_result_t<Reader, const nlohmann::json&> {
    namespace serde = quelm_common::serde;
    const Built& registry = built();
    if (!data.is_object()) {
        // The source is asked for an object that is not there just to obtain its error text; a
        // non-string "type" is handled likewise below.
        serde::JsonTreeSource source(data);
        serde::Source::Form form;
        source.begin_container(form, interface_, serde::Source::accept_object);
        return tl::unexpected(source.take_error().message);
    }
    auto type = data.find("type");
    if (type == data.end()) return tl::unexpected(serde::msg::missing_field("type"));
    if (!type->is_string()) {
        serde::JsonTreeSource source(*type);
        std::string ignored;
        source.read_string(ignored, serde::msg::a_string);
        return tl::unexpected(source.take_error().message);
    }
    const auto& name = type->get_ref<const std::string&>();
    auto entry = registry.by_name.find(name);
    if (entry == registry.by_name.end()) return tl::unexpected(serde::msg::unknown_variant(name, registry.name_views));
    if (!entry->second) return tl::unexpected(non_unique_name(interface_, name));
    auto value = data.find("value");
    static const nlohmann::json unit;
    // {"type": "A"} alone therefore calls A's reader with JSON null.
    return (*entry->second)(value == data.end() ? unit : *value);
}

}  // namespace durable_tasks::detail
