// The JSON body and query extractors: every refusal class with its exact text.
#include <gtest/gtest.h>

#include "quelm/server/extract_body.hpp"

namespace quelm_server::testing {
namespace {

namespace serde = quelm_common::serde;

// Builds requests by hand and passes them straight to the JSON body and query extractors, with no
// router or connection in between. The small records, each described by its own serde_record
// overload, give the bodies something to be read into, from no members at all to text, list and
// generic JSON members. The expected statuses show the order of the checks: the content type is
// judged first (415), then the size (413), and only then is the text read, where a syntax fault
// gives 400 and a misfit with the record 422.
struct Memberless {};
// The tag type selects this record by overload. The name passed to the record, not the C++ type
// name, is what refusals print: a body of `null` yields "expected struct StartVeRequest". The
// function-local static is built once, so the returned reference stays valid.
const serde::Record<Memberless>& serde_record(serde::tag<Memberless>) {
    static const serde::Record<Memberless> r("StartVeRequest", {});
    return r;
}

// `name` is required and `force` is not: `{}` is refused for the missing `name`, while `{"name":
// "a"}` is accepted.
struct Probe {
    std::string name;
    std::optional<bool> force;
};
const serde::Record<Probe>& serde_record(serde::tag<Probe>) {
    // Field order counts as well as the names: a body sent as an array is matched by position, so
    // `["n", true]` fills `name`, then `force`.
    static const serde::Record<Probe> r("Probe", {
                                                     serde::field<&Probe::name>("name"),
                                                     serde::field<&Probe::force>("force"),
                                                 });
    return r;
}

struct Named {
    std::string name;
    std::optional<std::vector<std::string>> tags;
    std::optional<nlohmann::json> config;
};
const serde::Record<Named>& serde_record(serde::tag<Named>) {
    // With `name` at position 0, a fault in it is reported as `[0]` when the body is an array and
    // as `name` when it is an object.
    static const serde::Record<Named> r("Named", {
                                                     serde::field<&Named::name>("name"),
                                                     serde::field<&Named::tags>("tags"),
                                                     serde::field<&Named::config>("config"),
                                                 });
    return r;
}

// A null content type adds no header at all, while an empty string adds a header with an empty
// value; the content type test needs both cases.
Request body_request(std::optional<std::string> content_type, std::string body, bool too_large = false) {
    Request req;
    req.method = "POST";
    req.target = "/x";
    if (content_type) req.headers.add("Content-Type", *content_type);
    req.body = std::move(body);
    req.body_too_large = too_large;
    return req;
}

TEST(JsonBodyExtract, ContentTypeRule) {
    struct Row {
        std::optional<std::string> type;
        bool accepted;
    };
    // Letter case and anything after `;` are ignored. Under `application` the subtype must be
    // `json` or a non-empty name ending in `+json`: `application/+json` has nothing before the
    // suffix, and in `application/json+foo` the suffix is not last.
    const Row rows[] = {
        {std::nullopt, false},
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/problem+json", true},
        {"application/vnd.api+json;v=1", true},
        {"text/json", false},
        {"text/plain", false},
        {"application/jsonx", false},
        {"application/json+foo", false},
        {"application/+json", false},
        {"application", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type.value_or("<none>"));
        // A malformed body never hides a missing content type.
        auto r = extract::json_body<Memberless>(body_request(row.type, "{not json"));
        // The body is broken on purpose, so even an accepted type ends in a refusal, and the
        // status tells which check stopped it.
        ASSERT_FALSE(r);
        if (row.accepted) {
            EXPECT_EQ(r.error().status, 400);
        } else {
            EXPECT_EQ(r.error().status, 415);
            EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
            EXPECT_EQ(*r.error().headers.find("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(JsonBodyExtract, RefusalsAndTheirTexts) {
    struct Row {
        const char* body;
        int status;  // 0: accepted
        std::string text;
    };
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    // Unknown members are skipped, and an empty array fits a record without members. The 1 in
    // `[1]` has no member to go to, so it counts as trailing characters at column 2 and gives 400
    // rather than 422.
    const Row memberless[] = {
        {"{}", 0, ""},
        {"{\"force\": true, \"x\": [1, {\"y\": null}]}", 0, ""},
        {"[]", 0, ""},
        {" {} \n", 0, ""},
        {"", 400, syntax + "EOF while parsing a value at line 1 column 0"},
        {"[1]", 400, syntax + "trailing characters at line 1 column 2"},
        {"{} x", 400, syntax + "trailing characters at line 1 column 4"},
        {"null", 422, data + "invalid type: null, expected struct StartVeRequest at line 1 column 4"},
        {"5", 422, data + "invalid type: integer `5`, expected struct StartVeRequest at line 1 column 1"},
    };
    for (const Row& row : memberless) {
        SCOPED_TRACE(row.body);
        auto r = extract::json_body<Memberless>(body_request("application/json", row.body));
        EXPECT_EQ(r.has_value(), row.status == 0);
        // Only a refusal has an error to read; a body accepted by mistake has already failed the
        // comparison above.
        if (!r) {
            EXPECT_EQ(r.error().status, row.status);
            EXPECT_EQ(r.error().body, row.text);
        }
    }
    // Columns point at the last character read. The string "yes" ends at column 28, and the second
    // `force` key ends at column 23, so the duplicate is reported before its value is read, even
    // though the first value was null.
    const Row probe[] = {
        {"{\"name\": \"a\"}", 0, ""},
        {"{}", 422, data + "missing field `name` at line 1 column 2"},
        {"{\"name\": \"a\", \"force\": \"yes\"}", 422,
         data + "force: invalid type: string \"yes\", expected a boolean at line 1 column 28"},
        {"{\"force\": null, \"force\": true, \"name\": \"a\"}", 422,
         data + "duplicate field `force` at line 1 column 23"},
        {"{\"name\": \"a\"", 400, syntax + "EOF while parsing an object at line 1 column 12"},
    };
    for (const Row& row : probe) {
        SCOPED_TRACE(row.body);
        auto r = extract::json_body<Probe>(body_request("application/json", row.body));
        EXPECT_EQ(r.has_value(), row.status == 0);
        if (!r) {
            EXPECT_EQ(r.error().status, row.status);
            EXPECT_EQ(r.error().body, row.text);
        }
    }
    auto ok = extract::json_body<Probe>(body_request("application/json", "[\"n\", true]"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "n");
    EXPECT_EQ(ok->force, true);
}

// No text member of a body may hold a NUL byte; the refusal names the member like a type
// error. Members the record skips and generic JSON values are not texts it keeps.
TEST(JsonBodyExtract, NulByteInATextMemberIsRefused) {
    struct Row {
        const char* body;
        std::string text;  // empty: accepted
    };
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    // The column is that of the closing quote: in the first row the text opens at 10, the escape
    // fills 12 to 17, `b` is 18 and the quote 19. In the row with a doubled backslash the text
    // holds a backslash followed by `u0000`, not a NUL.
    const Row rows[] = {
        {R"({"name": "a\u0000b"})", data + "name: value contains a NUL byte at line 1 column 19"},
        {R"({"name": "\u0000"})", data + "name: value contains a NUL byte at line 1 column 17"},
        {R"({"name": "a", "tags": ["x", "y\u0000"]})", data + "tags[1]: value contains a NUL byte at line 1 column 37"},
        {R"(["a\u0000", null, null])", data + "[0]: value contains a NUL byte at line 1 column 10"},
        {R"({"name": "a\\u0000"})", ""},
        {R"({"name": "a", "other": "\u0000"})", ""},
        {R"({"name": "a", "config": {"k": "\u0000"}})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        auto r = extract::json_body<Named>(body_request("application/json", row.body));
        if (row.text.empty()) {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // called on an accepted body.
            EXPECT_TRUE(r.has_value()) << r.error().body;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().status, 422);
            EXPECT_EQ(r.error().body, row.text);
            // Other readers of JSON text keep such texts.
            EXPECT_TRUE(serde::from_json_text<Named>(row.body).has_value());
        }
    }
    auto kept =
        extract::json_body<Named>(body_request("application/json", R"({"name": "a", "config": {"k": "\u0000"}})"));
    ASSERT_TRUE(kept);
    // The length is given explicitly because a string made from the literal "\0" would be empty.
    EXPECT_EQ(kept->config->at("k"), std::string(1, '\0'));
}

TEST(JsonBodyExtract, OversizedBodyIs413AfterTheContentTypeCheck) {
    // An empty body would otherwise be a 400 for end of input, so the 413 shows that the flag is
    // looked at before any parsing.
    auto big = extract::json_body<Memberless>(body_request("application/json", "", true));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().status, 413);
    EXPECT_EQ(big.error().body, "Failed to buffer the request body: length limit exceeded");
    auto untyped = extract::json_body<Memberless>(body_request(std::nullopt, "", true));
    EXPECT_EQ(untyped.error().status, 415);
}

TEST(QueryExtract, ReaderFailureIsA400WithTheMemberName) {
    // The result of single() has two layers: an error, passed on unchanged, and an optional that
    // is empty when there is no value to use. The value is copied into a string of its own before
    // it is returned.
    auto read_limit = [](const serde::QueryPairs& pairs) -> tl::expected<std::optional<std::string>, serde::QueryError> {
        auto v = pairs.single("limit");
        if (!v) return tl::make_unexpected(v.error());
        if (!*v) return std::optional<std::string>{};
        return std::optional<std::string>(std::string(**v));
    };
    Request req;
    req.target = "/v1/things?limit=5&other=1";
    auto ok = extract::query(req, read_limit);
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, std::optional<std::string>("5"));
    // A repeated key makes single() fail, even though each value alone would be accepted; the
    // extractor puts its own prefix before the reader's "limit: unsupported value".
    req.target = "/v1/things?limit=5&limit=6";
    auto twice = extract::query(req, read_limit);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().status, 400);
    EXPECT_EQ(twice.error().body, "Failed to deserialize query string: limit: unsupported value");
    EXPECT_EQ(*twice.error().headers.find("content-type"), "text/plain; charset=utf-8");
    // A key with nothing after `=` reads as absent, not as an empty string.
    req.target = "/v1/things?limit=";
    EXPECT_EQ(*extract::query(req, read_limit), std::nullopt);
}

}  // namespace
}  // namespace quelm_server::testing
