// The VE operations of the API document: each one as the golden file holds it, and the
// whole document accepted by the OpenAPI 3.1 validator.
#include "api/openapi.hpp"
#include "app/state.hpp"
#include "quelm/testing/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace quelm_controller::api {
namespace {

using nlohmann::json;

// Built from the source directory, so the test finds the file from whatever directory it is run
// in.
const std::filesystem::path kGolden = std::filesystem::path(QUELM_SOURCE_DIR) / "controller/tests/api/ve_operations.json";

// No application state is passed in, since only the document is read and no handler runs.
json document() { return create_openapi_router(nullptr).document; }

// "METHOD path" -> operation, for every operation tagged "ves".
json ve_operations(const json& doc) {
    // The tags must be exactly ["ves"]; an operation with a further tag is left out. Methods are
    // lower case in an OpenAPI document, so a key reads "get /v1/ves".
    json out = json::object();
    for (const auto& [path, item] : doc["paths"].items())
        for (const auto& [method, op] : item.items())
            if (op.contains("tags") && op["tags"] == json::array({"ves"})) out[method + " " + path] = op;
    return out;
}

TEST(VeOpenApi, TheNineteenOperationsAreThoseOfTheGoldenFile) {
    const json doc = document();
    const json ops = ve_operations(doc);
    std::ifstream in(kGolden);
    ASSERT_TRUE(in) << kGolden;
    const json golden = json::parse(in);
    // Counted separately because the loop below only looks up the golden keys and would not notice
    // an extra operation.
    ASSERT_EQ(ops.size(), 19u);
    for (const auto& [key, op] : golden.items()) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(ops.contains(key));
        EXPECT_EQ(ops[key], op) << ops[key].dump(2);
    }
    // Every reference names a component of the document.
    const std::string prefix = "#/components/schemas/";
    // A std::function, because the lambda has to call itself by name to descend into nested
    // objects and arrays.
    std::function<void(const json&)> check = [&](const json& v) {
        if (v.is_object()) {
            if (auto r = v.find("$ref"); r != v.end()) {
                // Cutting off the prefix leaves the bare schema name to look up.
                EXPECT_TRUE(doc["components"]["schemas"].contains(r->get<std::string>().substr(prefix.size()))) << *r;
            }
            for (const auto& item : v.items()) check(item.value());
        } else if (v.is_array()) {
            for (const auto& x : v) check(x);
        }
    };
    check(ops);
    // Built twice, the same.
    EXPECT_EQ(ve_operations(document()), ops);
}

TEST(VeOpenApi, TheDocumentPassesTheValidator) {
    const auto validator = std::filesystem::path(QUELM_SOURCE_DIR) / "web/node_modules/.bin/validate-api";
    ASSERT_TRUE(std::filesystem::exists(validator)) << "scripts/setup installs web/node_modules";
    quelm_testing::TempDir dir;
    const auto file = dir / "openapi.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the validator opens it.
    std::ofstream(file) << document().dump(2);
    auto run = quelm_testing::run_program(validator, {file.string()});
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\"valid\": true"), std::string::npos) << run.out << run.err;
}

}  // namespace
}  // namespace quelm_controller::api
