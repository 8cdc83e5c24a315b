// Reading and writing the stored failures and outcomes, shared by tasks and sub-tasks:
// a failure is "Name" or {"Name": text}; an outcome is {"Ok": value} or {"Err": failure}.
#pragma once

#include <quelm/common/serde/record.hpp>
#include <quelm/common/serde/tree.hpp>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>
#include <string_view>

namespace durable_tasks::detail {

namespace serde = quelm_common::serde;

// A stored failure type F with a `kind` and a `text`: `unit_kind` has no text.
template <class F>
const serde::VariantEnum<F>& failure_enum(std::string_view unit_name, typename F::Kind unit_kind) {
    static const serde::VariantEnum<F> variants({
        {unit_name, nullptr, F{unit_kind, {}}},
        {"Error", +[](serde::Source& src, F& out) {
             out.kind = F::Kind::Error;
             return serde::read_value(src, out.text);
         }},
        {"InternalError", +[](serde::Source& src, F& out) {
             out.kind = F::Kind::InternalError;
             return serde::read_value(src, out.text);
         }},
    });
    return variants;
}

template <class F>
nlohmann::json write_failure(const F& failure, std::string_view unit_name, typename F::Kind unit_kind) {
    if (failure.kind == unit_kind) return std::string(unit_name);
    nlohmann::json out = nlohmann::json::object();
    out[failure.kind == F::Kind::Error ? "Error" : "InternalError"] = failure.text;
    return out;
}

template <class E>
tl::expected<E, std::string> read_enum(const serde::VariantEnum<E>& variants, const nlohmann::json& value) {
    serde::JsonTreeSource src(value);
    E out{};
    if (!variants.read(src, out)) return tl::unexpected(src.take_error().message);
    return out;
}

// The outcome enumeration over a failure reader.
template <class F>
const serde::VariantEnum<tl::expected<nlohmann::json, F>>& outcome_enum(const serde::VariantEnum<F>& failures) {
    using Outcome = tl::expected<nlohmann::json, F>;
    static const serde::VariantEnum<F>* failure_reader = &failures;
    static const serde::VariantEnum<Outcome> variants({
        {"Ok", +[](serde::Source& src, Outcome& out) {
             nlohmann::json value;
             if (!src.read_any(value)) return false;
             out = Outcome(std::move(value));
             return true;
         }},
        {"Err", +[](serde::Source& src, Outcome& out) {
             F failure{};
             if (!failure_reader->read(src, failure)) return false;
             out = tl::unexpected(std::move(failure));
             return true;
         }},
    });
    return variants;
}

template <class F>
nlohmann::json write_outcome(const tl::expected<nlohmann::json, F>& outcome, nlohmann::json failure) {
    nlohmann::json out = nlohmann::json::object();
    if (outcome) out["Ok"] = *outcome;
    else out["Err"] = std::move(failure);
    return out;
}

}  // namespace durable_tasks::detail
