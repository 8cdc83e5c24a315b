/*
 * Writes the API's generic error body as a JSON object with one text member and builds the
 * matching schema. The key "error" is spelled out in the writer, in "required" and in
 * "properties", so renaming it means changing all three.
 */
#include "api/schema/error.hpp"

#include "api/openapi.hpp"

#include <quelm/common/serde/writer.hpp>

namespace quelm_controller::api::schema {

void serde_write(quelm_common::serde::JsonWriter& w, const ErrorMessage& value) {
    w.begin_object();
    w.member("error", value.error);
    w.end_object();
}

}  // namespace quelm_controller::api::schema

namespace quelm_controller::api::components {

nlohmann::json error_message() {
    using nlohmann::json;
    return json{{"type", "object"},
                {"description", "Generic error message payload"},
                {"required", json::array({"error"})},
                {"properties", {{"error", {{"type", "string"}, {"description", "Error description"}}}}}};
}

}  // namespace quelm_controller::api::components
