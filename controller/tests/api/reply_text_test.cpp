// The answers written from generic values come out byte for byte as nlohmann's own dump()
// writes them, for everything the endpoints write that way: texts (every ASCII byte, multi-byte
// UTF-8), integers at their limits, booleans, null, nesting and member order, and the
// OpenAPI document as served.
#include <gtest/gtest.h>

#include "api/handler/reply.hpp"
#include "api/list/pagination.hpp"
#include "api/openapi.hpp"

#include <quelm/common/serde/writer.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>

namespace quelm_controller::api::handler {
namespace {

using nlohmann::json;

TEST(ReplyText, GenericValuesAreWrittenAsDumpWritesThem) {
    std::string every_ascii_byte;
    for (int c = 0; c < 0x80; ++c) every_ascii_byte += static_cast<char>(c);
    const std::string utf8 = "é€😀 /\\\"\x7f";

    const json values[] = {
        json{{"details", every_ascii_byte}, {"error", "Database error"}},
        json{{"details", utf8}, {"error", "Invalid pagination parameters"}},
        json{{"b", 1}, {"a", 2}, {"é", 3}, {"aa", 4}, {"A", 5}, {"_", 6}, {"", 7}, {"\x7f", 8}},
        json{{"n", std::numeric_limits<std::int64_t>::min()},
             {"m", std::numeric_limits<std::int64_t>::max()},
             {"u", std::numeric_limits<std::uint64_t>::max()},
             {"z", 0},
             {"t", true},
             {"f", false},
             {"null", nullptr}},
        json{{"outer", {{"list", json::array({1, "two", json::array(), json::object(), {{"k", every_ascii_byte}}})}}}},
        json::array({every_ascii_byte, utf8}),
        json::object(),
        json(every_ascii_byte),
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(quelm_common::serde::to_json_text(value), value.dump());
        EXPECT_EQ(reply::json_value(200, value).body, value.dump());
    }

    EXPECT_EQ(reply::database_error(every_ascii_byte).body,
              json({{"details", every_ascii_byte}, {"error", "Database error"}}).dump());
    EXPECT_EQ(reply::invalid_pagination(utf8).body,
              json({{"details", utf8}, {"error", "Invalid pagination parameters"}}).dump());
}

TEST(ReplyText, OpenApiDocumentIsWrittenAsDumpWritesIt) {
    const json document = create_openapi_router(nullptr).document;
    EXPECT_EQ(quelm_common::serde::to_json_text(document), document.dump());
}

}  // namespace
}  // namespace quelm_controller::api::handler
