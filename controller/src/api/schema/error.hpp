// The generic error body of the API: {"error": text}.
#pragma once

#include <string>
#include <string_view>

namespace quelm_common::serde {
class JsonWriter;
}

namespace quelm_controller::api::schema {

struct ErrorMessage {
    std::string error;

    static ErrorMessage new_(std::string_view message) { return ErrorMessage{std::string(message)}; }
};

void serde_write(quelm_common::serde::JsonWriter& w, const ErrorMessage& value);

}  // namespace quelm_controller::api::schema
