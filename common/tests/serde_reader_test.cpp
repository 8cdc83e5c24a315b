/*
 * Tests the record readers against exact error texts: one reader works on JSON text and adds line
 * and column, one walks a parsed JSON tree and has no positions, and one converts scalars as
 * configuration sources need. Most tests are tables of rows; text_reader() and tree_reader() turn
 * a record type into a function from input to error, and run() checks the rows in order. The
 * records and their rules come from serde_fixtures.hpp, so a change to member order or options
 * there alters the messages expected here.
 */
#include "serde_fixtures.hpp"

#include "quelm/common/serde/convert.hpp"
#include "quelm/common/serde/record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace serde = quelm_common::serde;
using namespace serde_fixture;
using serde::ErrorClass;

namespace {

// The four members that Body cannot do without, written without braces so that rows can put them
// into a larger object. They take 42 bytes, which counts in the columns some rows expect.
constexpr const char* kRequired = R"("name":"a","kind":"b","vcpus":1,"memory":2)";

// Drops the record and keeps just the error, or nullopt when the input reads. That gives readers
// of different record types one signature, so they fit in the same table.
template <class T>
std::function<std::optional<serde::Error>(std::string_view)> text_reader() {
  return [](std::string_view text) -> std::optional<serde::Error> {
    auto r = serde::from_json_text<T>(text);
    if (r) return std::nullopt;
    return r.error();
  };
}

// nlohmann::json parses the input first and throws on malformed text, so the rows for this reader
// have to be valid JSON; syntax failures belong to text_reader().
template <class T>
std::function<std::optional<serde::Error>(std::string_view)> tree_reader() {
  return [](std::string_view text) -> std::optional<serde::Error> {
    auto r = serde::from_json_value<T>(nlohmann::json::parse(text));
    if (r) return std::nullopt;
    return r.error();
  };
}

struct Row {
  const char* what;
  std::function<std::optional<serde::Error>(std::string_view)> read;
  std::string input;
  // Not checked for rows that are expected to read, whose value here has no effect.
  ErrorClass kind;
  std::string text;  // empty: the input reads
};

// Rows that should read are checked softly. A row that should fail but reads ends the whole table,
// as there is no error to look at.
void run(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Names the row in failure output. The input is cut at 200 bytes to keep long ones readable.
    SCOPED_TRACE(std::string(row.what) + ": " + row.input.substr(0, 200));
    auto err = row.read(row.input);
    if (row.text.empty()) {
      // gtest evaluates the streamed part just when the expectation fails, so err is not
      // dereferenced while it is empty.
      EXPECT_FALSE(err) << err->text();
      continue;
    }
    // A failed ASSERT leaves this function but not the calling test, which is why the callers wrap
    // run() in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), row.text);
    EXPECT_EQ(err->kind, row.kind) << err->text();
  }
}

// members must not be empty, because a comma follows it. For `"start":true` the result is 1 + 12 +
// 1 + 42 + 1 = 57 bytes, so an x after one more space is reported at column 59.
std::string with_required(const std::string& members) { return "{" + members + "," + kRequired + "}"; }

}  // namespace

// Lines count from 1, and the column is the number of bytes consumed on the current line, so an
// empty body fails at column 0. A missing member is noticed at the closing brace and reported
// there: {} gives column 2.
TEST(SerdeTextReader, PositionsOfEmptyOneLineAndMultiLineBodies) {
  auto body = text_reader<Body>();
  // In the multi-line row the wrong value 5 ends at byte 11 of the second line. White space after
  // the body is accepted, anything else is a syntax error.
  ASSERT_NO_FATAL_FAILURE(run({
      {"empty body", body, "", ErrorClass::syntax, "EOF while parsing a value at line 1 column 0"},
      {"white space only", body, " \n ", ErrorClass::syntax, "EOF while parsing a value at line 2 column 1"},
      {"no members", body, "{}", ErrorClass::data, "missing field `name` at line 1 column 2"},
      {"first missing in declaration order", body, R"({"name":"a","kind":"VM"})", ErrorClass::data,
       "missing field `vcpus` at line 1 column 24"},
      {"multi-line", body, "{\n  \"name\": 5\n}", ErrorClass::data,
       "name: invalid type: integer `5`, expected a string at line 2 column 11"},
      {"missing after last line", body, "{\n\"name\":\"a\"\n}", ErrorClass::data,
       "missing field `kind` at line 3 column 1"},
      {"trailing characters", body, with_required("\"start\":true") + " x", ErrorClass::syntax,
       "trailing characters at line 1 column 59"},
      {"trailing white space", body, with_required("\"start\":true") + " \n\t\r", ErrorClass::syntax, ""},
  }));
}

// Reading stops at the first failure, so the garbage after a wrong `vcpus` is not reached. A wrong
// scalar is reported at its end, as in column 12 for {"vcpus":"x". A list or object is reported
// before its bracket is consumed, so {"name":[1]} gives column 8.
TEST(SerdeTextReader, TypeAndValueFailuresOfMembers) {
  // Numbers fail in two ways. An integer outside the target's range is an invalid value, but a
  // fraction, an exponent, -0 or an integer beyond u64 counts as floating point and is an invalid
  // type. Thus 18446744073709551616 is shown as 18446744073709552000.0.
  auto body = text_reader<Body>();
  // A null counts as absent for an optional member, yet the member has been seen: a second
  // `hostname` after a null one is still a duplicate, reported right after its key at column 27.
  // Paths name the enclosing record when a member is missing, as in `cpu_limit: missing field`,
  // and the element when a value is wrong, as in `disks[1].size`.
  ASSERT_NO_FATAL_FAILURE(run({
      {"first failure wins over later garbage", body, R"({"vcpus":"x", <garbage>)", ErrorClass::data,
       "vcpus: invalid type: string \"x\", expected u32 at line 1 column 12"},
      {"required null", body, R"({"name":null})", ErrorClass::data,
       "name: invalid type: null, expected a string at line 1 column 12"},
      {"boolean found", body, R"({"name":true})", ErrorClass::data,
       "name: invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"sequence found", body, R"({"name":[1]})", ErrorClass::data,
       "name: invalid type: sequence, expected a string at line 1 column 8"},
      {"map found", body, R"({"name":{}})", ErrorClass::data,
       "name: invalid type: map, expected a string at line 1 column 8"},
      {"string found, quoted", body, R"({"vcpus":"a\"b"})", ErrorClass::data,
       "vcpus: invalid type: string \"a\\\"b\", expected u32 at line 1 column 15"},
      {"u32 above range", body, R"({"vcpus":4294967296})", ErrorClass::data,
       "vcpus: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"u32 negative", body, R"({"vcpus":-1})", ErrorClass::data,
       "vcpus: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"fraction", body, R"({"vcpus":2.0})", ErrorClass::data,
       "vcpus: invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {"exponent", body, R"({"vcpus":2e0})", ErrorClass::data,
       "vcpus: invalid type: floating point `2.0`, expected u32 at line 1 column 12"},
      {"negative zero", body, R"({"vcpus":-0})", ErrorClass::data,
       "vcpus: invalid type: floating point `-0.0`, expected u32 at line 1 column 11"},
      {"beyond u64", body, R"({"memory":18446744073709551616})", ErrorClass::data,
       "memory: invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 30"},
      {"u32 and u64 at their maximum", body,
       R"({"name":"a","kind":"b","vcpus":4294967295,"memory":18446744073709551615})", ErrorClass::data, ""},
      {"optional null is absent", body, with_required(R"("hostname":null,"uuid":null)"), ErrorClass::data, ""},
      {"duplicate after null", body, R"({"hostname":null,"hostname":"a"})", ErrorClass::data,
       "duplicate field `hostname` at line 1 column 27"},
      {"duplicate with white space", body, R"({"start":true, "start" : true})", ErrorClass::data,
       "duplicate field `start` at line 1 column 23"},
      {"nested path", body, R"({"disks":[{"mode":"a"},{"mode":"a","size":-1}]})", ErrorClass::data,
       "disks[1].size: invalid value: integer `-1`, expected u64 at line 1 column 44"},
      {"nested missing member", body, R"({"cpu_limit":{"kind":"MHZ"}})", ErrorClass::data,
       "cpu_limit: missing field `value` at line 1 column 27"},
      {"list of the wrong kind", body, R"({"disks":{}})", ErrorClass::data,
       "disks: invalid type: map, expected a sequence at line 1 column 9"},
      {"nested record of the wrong kind", body, R"({"cpu_limit":5})", ErrorClass::data,
       "cpu_limit: invalid type: integer `5`, expected struct Limit at line 1 column 14"},
      {"whole body of the wrong kind", body, R"("x")", ErrorClass::data,
       "invalid type: string \"x\", expected struct Body at line 1 column 3"},
      {"record without array form", body, "[1]", ErrorClass::data,
       "invalid type: sequence, expected struct Body at line 1 column 0"},
  }));
}

// The text reader takes the elements one by one without knowing the array's length. Too few is a
// data error with the count reached. Too many is a syntax error, because after the last member it
// expects the closing bracket: for ["MHZ",1,2] in `cpu_limit` it stops at the 2, column 23.
TEST(SerdeTextReader, ArrayFormsAndMemberlessRecords) {
  auto body = text_reader<Body>();
  auto stop = text_reader<Stop>();
  // With no members, the array must close at once, so [1] fails at the 1 in the same way as [x].
  // The record still has to be an object or an array; null and numbers are refused.
  auto empty = text_reader<Empty>();
  ASSERT_NO_FATAL_FAILURE(run({
      {"array form of the right length", body, R"({"disks":[["IMAGE",null,5,null,"SCSI"]],)" + std::string(kRequired) + "}",
       ErrorClass::data, ""},
      {"array form too short", body, R"({"disks":[["IMAGE"]]})", ErrorClass::data,
       "disks[0]: invalid length 1, expected struct Disk with 5 elements at line 1 column 19"},
      {"array form too long", body, R"({"cpu_limit":["MHZ",1,2]})", ErrorClass::syntax,
       "cpu_limit: trailing characters at line 1 column 23"},
      {"array form element failure", body, R"({"cpu_limit":["MHZ",-1]})", ErrorClass::data,
       "cpu_limit[1]: invalid value: integer `-1`, expected u32 at line 1 column 22"},
      {"one-member record as array", stop, "[true]", ErrorClass::data, ""},
      {"one-member record, empty array", stop, "[]", ErrorClass::data,
       "invalid length 0, expected struct Stop with 1 element at line 1 column 2"},
      {"one-member record, longer array", stop, "[true,false]", ErrorClass::syntax,
       "trailing characters at line 1 column 7"},
      {"one-member record, trailing comma", stop, "[true,]", ErrorClass::syntax,
       "trailing comma at line 1 column 7"},
      {"wrong kind in a one-member record", stop, R"({"force":"true"})", ErrorClass::data,
       "force: invalid type: string \"true\", expected a boolean at line 1 column 15"},
      {"member-less, empty object", empty, "{}", ErrorClass::data, ""},
      {"member-less, any members", empty, R"({"force":true,"x":[1,{"y":null}]})", ErrorClass::data, ""},
      {"member-less, empty array", empty, "[]", ErrorClass::data, ""},
      {"member-less, one element", empty, "[x]", ErrorClass::syntax, "trailing characters at line 1 column 2"},
      {"member-less, number element", empty, "[1]", ErrorClass::syntax, "trailing characters at line 1 column 2"},
      {"member-less, null", empty, "null", ErrorClass::data,
       "invalid type: null, expected struct Empty at line 1 column 4"},
      {"member-less, number", empty, "5", ErrorClass::data,
       "invalid type: integer `5`, expected struct Empty at line 1 column 1"},
      {"member-less, empty body", empty, "", ErrorClass::syntax, "EOF while parsing a value at line 1 column 0"},
  }));
}

// An enumeration without content can be written as "AUTO" or as {"AUTO":null}. The text reader
// treats any other kind of token as a syntax error, `expected value`, where the tree reader
// reports a data error.
TEST(SerdeTextReader, EnumerationsAndUnknownMemberPolicies) {
  // The map form has to close right after its one content, so a second member is refused at column
  // 25, before its comma is consumed. Content other than null is reported under the variant's
  // name, as in `autostart.AUTO`.
  auto body = text_reader<Body>();
  // Strict refuses an unknown member as soon as its key is read: `c` fails at column 12, before
  // its value is looked at.
  auto strict = text_reader<Strict>();
  ASSERT_NO_FATAL_FAILURE(run({
      {"enumeration text", body, with_required(R"("autostart":"AUTO","autostop":"STOP")"), ErrorClass::data, ""},
      {"enumeration map form", body, with_required(R"("autostart":{"AUTO":null})"), ErrorClass::data, ""},
      {"enumeration given a number", body, R"({"autostart":1})", ErrorClass::syntax,
       "autostart: expected value at line 1 column 14"},
      {"enumeration given a boolean", body, R"({"autostart":true})", ErrorClass::syntax,
       "autostart: expected value at line 1 column 14"},
      {"enumeration given an array", body, R"({"autostart":["AUTO"]})", ErrorClass::syntax,
       "autostart: expected value at line 1 column 14"},
      {"unknown variant, three names", body, R"({"autostart":"enabled"})", ErrorClass::data,
       "autostart: unknown variant `enabled`, expected one of `ENABLED`, `DISABLED`, `AUTO` at line 1 column 22"},
      {"unknown variant, two names", body, R"({"autostop":"Stop"})", ErrorClass::data,
       "autostop: unknown variant `Stop`, expected `STOP` or `SUSPEND` at line 1 column 18"},
      {"unknown variant in map form", body, R"({"autostart":{"X":null}})", ErrorClass::data,
       "autostart: unknown variant `X`, expected one of `ENABLED`, `DISABLED`, `AUTO` at line 1 column 17"},
      {"map form without colon", body, R"({"autostart":{"AUTO" null}})", ErrorClass::syntax,
       "autostart: expected `:` at line 1 column 22"},
      {"map form with content", body, R"({"autostart":{"AUTO":1}})", ErrorClass::data,
       "autostart.AUTO: invalid type: integer `1`, expected unit at line 1 column 22"},
      {"map form with two members", body, R"({"autostart":{"AUTO":null,"x":null}})", ErrorClass::syntax,
       "autostart: expected value at line 1 column 25"},
      {"unknown member rejected", strict, R"({"a":"x","c":1})", ErrorClass::data,
       "unknown field `c`, expected one of `a`, `b`, `n` at line 1 column 12"},
      {"defaulted member absent", strict, R"({"a":"x"})", ErrorClass::data, ""},
      {"defaulted members off the array's end", strict, R"(["x"])", ErrorClass::data, ""},
      {"array shorter than a required member", strict, "[]", ErrorClass::data,
       "invalid length 0, expected struct Strict with 3 elements at line 1 column 2"},
      {"nonzero", strict, R"({"a":"x","n":0})", ErrorClass::data,
       "n: invalid value: integer `0`, expected a nonzero u64 at line 1 column 14"},
  }));
}

// A path in front of the message tells where the reader stood. Failures in the object's own
// punctuation, such as a missing colon, carry none; failures inside a member's value carry its
// name. Missing commas in a list name the list without an element index.
TEST(SerdeTextReader, SyntaxFailures) {
  // Body keeps undeclared members while Disk skips them, so the last rows use both. Skipped values
  // still have their syntax checked: `[}` under the undeclared `x` of a Disk fails.
  auto body = text_reader<Body>();
  // The row with a raw NUL passes the length 14, since a std::string made from the bare literal
  // would end at that byte.
  ASSERT_NO_FATAL_FAILURE(run({
      {"trailing comma in object", body, R"({"name":"a",})", ErrorClass::syntax, "trailing comma at line 1 column 13"},
      {"missing colon", body, R"({"name" "a"})", ErrorClass::syntax, "expected `:` at line 1 column 9"},
      {"unquoted key", body, R"({name:1})", ErrorClass::syntax, "key must be a string at line 1 column 2"},
      {"missing comma", body, R"({"name":"a" "kind":"b"})", ErrorClass::syntax,
       "expected `,` or `}` at line 1 column 13"},
      {"missing comma in list", body, R"({"disks":[{"mode":"a"} {}]})", ErrorClass::syntax,
       "disks: expected `,` or `]` at line 1 column 24"},
      {"invalid escape", body, R"({"name":"\x"})", ErrorClass::syntax, "name: invalid escape at line 1 column 11"},
      {"leading zero", body, R"({"vcpus":01})", ErrorClass::syntax, "vcpus: invalid number at line 1 column 11"},
      {"broken literal", body, R"({"start":tru})", ErrorClass::syntax, "start: expected ident at line 1 column 13"},
      {"token that starts no value", body, R"({"name":"a","zz":@})", ErrorClass::syntax,
       "zz: expected value at line 1 column 18"},
      {"end inside an object", body, R"({"name":"a")", ErrorClass::syntax, "EOF while parsing an object at line 1 column 11"},
      {"end inside a list", body, R"({"disks":[)", ErrorClass::syntax, "disks: EOF while parsing a list at line 1 column 10"},
      {"end inside a string", body, R"({"name":"ab)", ErrorClass::syntax, "name: EOF while parsing a string at line 1 column 11"},
      {"raw control character", body, std::string("{\"name\":\"a\tb\"}"), ErrorClass::syntax,
       "name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"raw NUL", body, std::string("{\"name\":\"a\0b\"}", 14), ErrorClass::syntax,
       "name: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"invalid UTF-8", body, "{\"name\":\"\xff\"}", ErrorClass::syntax,
       "name: invalid unicode code point at line 1 column 11"},
      {"overlong UTF-8", body, "{\"name\":\"\xc0\xaf\"}", ErrorClass::syntax,
       "name: invalid unicode code point at line 1 column 12"},
      {"lone surrogate escape", body, R"({"name":"\udc00"})", ErrorClass::syntax,
       "name: lone leading surrogate in hex escape at line 1 column 15"},
      {"number out of range", body, R"({"vcpus":1e400})", ErrorClass::syntax,
       "vcpus: number out of range at line 1 column 14"},
      {"syntax inside a skipped value", text_reader<Disk>(), R"({"mode":"a","x":[1,}]})", ErrorClass::syntax,
       "x: expected value at line 1 column 20"},
      {"mismatched brackets in a skipped value", text_reader<Disk>(), R"({"x":[}],"mode":"a"})", ErrorClass::syntax,
       "x: expected value at line 1 column 7"},
      {"syntax inside a kept value", body, R"({"zz":{"a":1,}})", ErrorClass::syntax,
       "zz: trailing comma at line 1 column 14"},
  }));
}

TEST(SerdeTextReader, StringsResolveEscapesAndKeepNul) {
  auto r = serde::from_json_text<Body>(
      R"({"name":"a\u0000b\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","kind":"é😀","vcpus":1,"memory":2})");
  ASSERT_TRUE(r) << r.error().text();
  // The length 17 is needed because the text contains a NUL: 11 single-byte characters, then two
  // bytes for é and four for the emoji.
  EXPECT_EQ(r->name, std::string("a\0b\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80", 17));
  EXPECT_EQ(r->kind, "é😀");
  // Numbers too small for a double read as zero, whatever the exponent's size.
  for (const char* tiny : {"1e-400", "6e-222222222222222222222222222222222", "-0.0000e-999999"}) {
    auto v = serde::from_json_text<double>(tiny);
    ASSERT_TRUE(v) << tiny << ": " << v.error().text();
    EXPECT_EQ(*v, 0.0);
  }
  // Too large is an error where too small is not. message holds the bare wording, without the
  // position that text() adds.
  EXPECT_EQ(serde::from_json_text<double>("1e222222222222222222222").error().message, "number out of range");
  // An escaped key names the member like the plain one.
  auto k = serde::from_json_text<Limit>(R"({"\u006bind":"MHZ","value":1})");
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_EQ(k->kind, "MHZ");
}

TEST(SerdeTextReader, KeptMembersAndNestingLimits) {
  // `x` is undeclared, so giving it twice is no duplicate error and the second value wins. `Name`
  // differs from `name` in case and is kept as another undeclared member, which makes two entries.
  auto r = serde::from_json_text<Body>(with_required(R"("x":1,"Name":"n","x":{"a":[1,-2,2.5,"s",null,true]})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->extra.size(), 2u);
  EXPECT_EQ(r->extra.at("x"), nlohmann::json::parse(R"({"a":[1,-2,2.5,"s",null,true]})"));
  EXPECT_EQ(r->extra.at("Name"), "n");
  // Optional members that the body leaves out stay empty, and the disks are absent here, not an
  // empty list.
  EXPECT_FALSE(r->uuid);
  EXPECT_FALSE(r->disks);

  // The body is one level of 128: a kept value may open 127 more, not 128.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(serde::from_json_text<Body>(with_required("\"k\":" + nested(127))));
  // The required members can be left out, since the depth is exceeded before they are missed.
  // `{"k":` takes 5 bytes, so the 128th bracket is at column 133.
  auto deep = serde::from_json_text<Body>("{\"k\":" + nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "k: recursion limit exceeded at line 1 column 133");
  EXPECT_TRUE(deep.error().is_syntax());

  // Skipped values have no depth limit and no recursion.
  std::string huge = "{\"skipped\":" + nested(100000) + ",\"mode\":\"a\"}";
  // Disk is used here because it skips undeclared members. A Body would keep the value and stop at
  // its depth limit.
  auto disk = serde::from_json_text<Disk>(huge);
  ASSERT_TRUE(disk) << disk.error().text();
  EXPECT_EQ(disk->mode, "a");
  std::string unclosed = "{\"skipped\":" + std::string(100000, '[');
  // The same depth without closing brackets: the input ends inside a skipped value, and that must
  // be an ordinary error.
  auto bad = serde::from_json_text<Disk>(unclosed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "EOF while parsing a list");

  // The limit is the reader's option.
  EXPECT_TRUE(serde::from_json_text<Body>(with_required("\"k\":" + nested(128)), {.max_depth = 0}));
}

// The same mistakes as in the text tests, but without line and column, and with some different
// wording: a null is called `unit value` here and `null` there.
TEST(SerdeTreeReader, ValueTreeRenderingsAndPaths) {
  auto body = tree_reader<Body>();
  // The tree knows an array's length in advance, so too many elements is a data error with the
  // real count: [true,false,true] gives invalid length 3, where the text reader reports trailing
  // characters.
  auto stop = tree_reader<Stop>();
  // An enumeration given a number is a data error here, `expected string or map`, and a map for it
  // must have exactly one key.
  ASSERT_NO_FATAL_FAILURE(run({
      {"null body", body, "null", ErrorClass::data, "invalid type: unit value, expected struct Body"},
      {"array body", body, "[1]", ErrorClass::data, "invalid type: sequence, expected struct Body"},
      {"no members", body, "{}", ErrorClass::data, "missing field `name`"},
      {"integer", body, R"({"name":5})", ErrorClass::data, "name: invalid type: integer `5`, expected a string"},
      {"negative", body, R"({"name":-5})", ErrorClass::data, "name: invalid type: integer `-5`, expected a string"},
      {"float", body, R"({"vcpus":2.5})", ErrorClass::data, "vcpus: invalid type: floating point `2.5`, expected u32"},
      {"boolean", body, R"({"name":false})", ErrorClass::data,
       "name: invalid type: boolean `false`, expected a string"},
      {"string", body, R"({"vcpus":"x"})", ErrorClass::data, "vcpus: invalid type: string \"x\", expected u32"},
      {"map", body, R"({"name":{}})", ErrorClass::data, "name: invalid type: map, expected a string"},
      {"null member", body, R"({"name":null})", ErrorClass::data,
       "name: invalid type: unit value, expected a string"},
      {"range", body, R"({"vcpus":4294967296})", ErrorClass::data,
       "vcpus: invalid value: integer `4294967296`, expected u32"},
      {"nested path", body, R"({"disks":[{"mode":"a"},{"mode":"a","index":-1}]})", ErrorClass::data,
       "disks[1].index: invalid value: integer `-1`, expected u32"},
      {"array form too short", body, R"({"disks":[["a"]]})", ErrorClass::data,
       "disks[0]: invalid length 1, expected struct Disk with 5 elements"},
      {"array form too long", body, R"({"disks":[["a",null,null,null,null,null]]})", ErrorClass::data,
       "disks[0]: invalid length 6, expected fewer elements in array"},
      {"one-member array too long", stop, "[true,false,true]", ErrorClass::data,
       "invalid length 3, expected fewer elements in array"},
      {"enumeration of the wrong kind", body, R"({"autostart":1})", ErrorClass::data,
       "autostart: invalid type: integer `1`, expected string or map"},
      {"enumeration map of two", body, R"({"autostart":{}})", ErrorClass::data,
       "autostart: invalid value: map, expected map with a single key"},
      {"enumeration content", body, R"({"autostart":{"AUTO":1}})", ErrorClass::data,
       "autostart.AUTO: invalid type: integer `1`, expected unit"},
      {"unknown variant", body, R"({"autostart":"auto"})", ErrorClass::data,
       "autostart: unknown variant `auto`, expected one of `ENABLED`, `DISABLED`, `AUTO`"},
      {"unknown member rejected", tree_reader<Strict>(), R"({"a":"x","zz":1})", ErrorClass::data,
       "unknown field `zz`, expected one of `a`, `b`, `n`"},
      {"reads", body, with_required(R"("autostart":{"AUTO":null},"disks":[["a",1,2,"p","b"]])"), ErrorClass::data,
       ""},
  }));
}

// Feeds one body to both readers, mixing the forms they accept: a disk and the limit as arrays,
// `autostop` as a map, an unknown `zz` inside a disk and an unknown `more` in the body.
TEST(SerdeReaders, TextAndTreeReadTheSameRecord) {
  std::string text = with_required(
      R"("uuid":"u","disks":[{"mode":"DEVICE","bus":"SCSI","path":"/dev/x","zz":[{}]},["IMAGE",3,4096,null,null]],)"
      R"("cpu_limit":["MHZ",1000],"hostname":"h","autostart":"ENABLED","autostop":{"SUSPEND":null},"start":false,"more":{"b":1,"a":2})");
  auto a = serde::from_json_text<Body>(text);
  auto b = serde::from_json_value<Body>(nlohmann::json::parse(text));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // Runs the same expectations on both results, so the readers are checked against fixed values
  // and not just against each other.
  for (const Body* body : {&*a, &*b}) {
    EXPECT_EQ(body->uuid, "u");
    ASSERT_TRUE(body->disks);
    ASSERT_EQ(body->disks->size(), 2u);
    // Disk skips `zz`, and the members it does not get remain nullopt.
    EXPECT_EQ((*body->disks)[0], (Disk{"DEVICE", std::nullopt, std::nullopt, "/dev/x", "SCSI"}));
    EXPECT_EQ((*body->disks)[1], (Disk{"IMAGE", 3, 4096, std::nullopt, std::nullopt}));
    EXPECT_EQ(body->cpu_limit, (Limit{"MHZ", 1000}));
    EXPECT_EQ(body->autostart, Autostart::enabled);
    EXPECT_EQ(body->autostop, Autostop::suspend);
    // Compares the optional with false, so an absent `start` would fail too; nullopt does not
    // equal false.
    EXPECT_EQ(body->start, false);
    // The key order differs from the input on purpose: JSON objects compare by content.
    EXPECT_EQ(body->extra.at("more"), nlohmann::json::parse(R"({"a":2,"b":1})"));
  }
}

TEST(SerdeReaders, TaggedLookAheadLeavesTheCursor) {
  // The tag may stand anywhere in the object; looking for it consumes nothing.
  std::string text = R"({"kind":"MHZ","value":7,"type":"x"})";
  serde::TextSource src(text);
  bool found = false;
  std::string tag;
  // The tag stands last here, so the look-ahead has to pass over `kind` and `value` to find it.
  // The return value tells of failure; found and tag carry the result.
  ASSERT_TRUE(src.peek_tag("type", found, tag));
  EXPECT_TRUE(found);
  EXPECT_EQ(tag, "x");
  Limit limit;
  // Reads from the opening brace, which works just because the look-ahead left the cursor there.
  // Had it moved, `kind` and `value` would be lost, as they stand before the tag. The third
  // argument names the tag, which is no member of Limit.
  ASSERT_TRUE(serde_record(serde::tag<Limit>{}).read(src, limit, "type"));
  EXPECT_TRUE(src.finish());
  EXPECT_EQ(limit, (Limit{"MHZ", 7}));

  auto tree = nlohmann::json::parse(R"({"value":7,"type":5})");
  serde::JsonTreeSource tsrc(tree);
  // A tag that is not a string makes the look-ahead itself fail, with the tag's name as the path.
  EXPECT_FALSE(tsrc.peek_tag("type", found, tag));
  EXPECT_EQ(tsrc.error().text(), "type: invalid type: integer `5`, expected variant identifier");
}

TEST(SerdeMessages, NameListsAndFloatRendering) {
  // One, two and more names are worded differently: alone, joined by `or`, or after `one of`. The
  // wording for two has no `one of`.
  std::vector<std::string_view> one{"a"}, two{"a", "b"}, three{"a", "b", "c"};
  EXPECT_EQ(serde::msg::name_list(one), "`a`");
  EXPECT_EQ(serde::msg::name_list(two), "`a` or `b`");
  EXPECT_EQ(serde::msg::name_list(three), "one of `a`, `b`, `c`");
  EXPECT_EQ(serde::msg::unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
  EXPECT_EQ(serde::msg::invalid_type(serde::Found::unit_variant(), serde::msg::newtype_variant),
            "invalid type: unit variant, expected newtype variant");

  // Each number has two renderings. The display form writes out all digits, while the JSON form
  // changes to an exponent for large and very small values: 1e15 is still 1000000000000000.0, but
  // 1e16 is not written out. Both keep `.0` on whole numbers without an exponent and the sign of
  // -0.0.
  struct {
    double v;
    const char* display;
    const char* json;
  } rows[] = {
      {2.0, "2.0", "2.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.5, "0.5", "0.5"},
      {123.456, "123.456", "123.456"},
      {1e20, "100000000000000000000.0", "1e20"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1e16, "10000000000000000.0", "1e16"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {0.001234, "0.001234", "0.001234"},
      {18446744073709551616.0, "18446744073709552000.0", "1.8446744073709552e19"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(serde::format_double_display(row.v), row.display);
    // append_double_json adds to what is already there, so each row starts with a fresh string.
    std::string out;
    serde::append_double_json(out, row.v);
    EXPECT_EQ(out, row.json);
  }
}

// The second row joins sequences of two, three and four bytes. The invalid rows cover bytes that
// cannot start a character, overlong forms, surrogates, values above the Unicode range and
// sequences cut off by the end of the text.
TEST(SerdeMessages, Utf8Validation) {
  struct {
    std::string text;
    bool valid;
  } rows[] = {
      {"plain ascii text of some length", true},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xc3", false},      // cut short after an ASCII run
      {"\xe2\x82", false},
  };
  for (const auto& row : rows) EXPECT_EQ(serde::valid_utf8(row.text), row.valid) << row.text;
}

// Aborted may be given bare or with null, while Error needs its string. A failure inside the
// content has the variant's name as its path.
TEST(SerdeReaders, VariantsWithContent) {
  auto text = text_reader<Failure>();
  auto tree = tree_reader<Failure>();
  // With two members the tree reader sees the count and gives a data error, but the text reader
  // has already read {"Error":"x" and then misses the closing brace, a syntax error at column 12.
  ASSERT_NO_FATAL_FAILURE(run({
      {"bare variant", tree, R"("Aborted")", ErrorClass::data, ""},
      {"variant map with null", tree, R"({"Aborted":null})", ErrorClass::data, ""},
      {"variant with content", tree, R"({"Error":"x"})", ErrorClass::data, ""},
      {"content variant named bare", tree, R"("Error")", ErrorClass::data,
       "invalid type: unit variant, expected newtype variant"},
      {"content of the wrong kind", tree, R"({"Error":5})", ErrorClass::data,
       "Error: invalid type: integer `5`, expected a string"},
      {"unknown variant", tree, R"({"Lost":null})", ErrorClass::data,
       "unknown variant `Lost`, expected `Aborted` or `Error`"},
      {"empty map", tree, "{}", ErrorClass::data, "invalid value: map, expected map with a single key"},
      {"two members", tree, R"({"Aborted":null,"Error":"x"})", ErrorClass::data,
       "invalid value: map, expected map with a single key"},
      {"number", tree, "5", ErrorClass::data, "invalid type: integer `5`, expected string or map"},
      {"text: variant with content", text, R"({"Error":"x"})", ErrorClass::data, ""},
      {"text: content of the wrong kind", text, R"({"Error":5})", ErrorClass::data,
       "Error: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"text: two members", text, R"({"Error":"x","Aborted":null})", ErrorClass::syntax,
       "expected value at line 1 column 12"},
      {"text: empty map", text, "{}", ErrorClass::syntax, "expected value at line 1 column 2"},
  }));
  auto r = serde::from_json_value<Failure>(nlohmann::json::parse(R"({"Error":"boom"})"));
  ASSERT_TRUE(r);
  // std::get throws if the variant holds Aborted, so this also checks which alternative was
  // chosen.
  EXPECT_EQ(std::get<std::string>(*r), "boom");
}

// The tag picks the variant and the remaining members are read as that variant's record, so the
// tag may come first or last. Case matters: `TCP` names no variant and falls back to NoListener
// with its members skipped.
TEST(SerdeReaders, InternallyTaggedVariants) {
  auto tree = tree_reader<Listener>();
  // A repeated tag is refused even if the first one has been found, which means the search goes on
  // through the whole object: the second `type` is reported at column 27.
  auto text = text_reader<Listener>();
  // In array form the tag is the first element and is not counted, so ["tcp","a"] has length 1 of
  // the 2 that Tcp needs.
  ASSERT_NO_FATAL_FAILURE(run({
      {"tag first", tree, R"({"type":"tcp","address":"a","port":5124})", ErrorClass::data, ""},
      {"tag last", text, R"({"address":"a","port":5124,"type":"tcp"})", ErrorClass::data, ""},
      {"array form", tree, R"(["tcp","a",1])", ErrorClass::data, ""},
      {"array form too short", tree, R"(["tcp","a"])", ErrorClass::data,
       "invalid length 1, expected struct variant Listener::Tcp with 2 elements"},
      {"member read literally", tree, R"({"type":"tcp","address":"a","port":"5124"})", ErrorClass::data,
       "port: invalid type: string \"5124\", expected u16"},
      {"port out of range", tree, R"({"type":"tcp","address":"a","port":65536})", ErrorClass::data,
       "port: invalid value: integer `65536`, expected u16"},
      {"unknown member of a strict variant", tree, R"({"type":"tcp","address":"a","port":1,"path":"p"})",
       ErrorClass::data, "unknown field `path`, expected `address` or `port`"},
      {"unknown member of a strict variant, text", text, R"({"type":"tcp","address":"a","port":1,"path":"p"})",
       ErrorClass::data, "unknown field `path`, expected `address` or `port` at line 1 column 43"},
      {"unit variant skips members", tree, R"({"type":"inherited","port":1})", ErrorClass::data, ""},
      {"other tag", text, R"({"type":"TCP","port":[1,{}]})", ErrorClass::data, ""},
      {"tag given twice", text, R"({"type":"x","port":1,"type":"tcp"})", ErrorClass::data,
       "duplicate field `type` at line 1 column 27"},
      {"missing tag", tree, R"({"port":1})", ErrorClass::data, "missing field `type`"},
      {"missing tag, text", text, R"({"port":1})", ErrorClass::data, "missing field `type` at line 1 column 10"},
      {"tag not a text", tree, R"({"type":5})", ErrorClass::data,
       "type: invalid type: integer `5`, expected variant identifier"},
      {"wrong kind", tree, "5", ErrorClass::data, "invalid type: integer `5`, expected internally tagged enum Listener"},
      {"wrong kind, text", text, "true", ErrorClass::data,
       "invalid type: boolean `true`, expected internally tagged enum Listener at line 1 column 4"},
  }));
  auto r = serde::from_json_text<Listener>(R"({"port":8080,"type":"tcp","address":"127.0.0.1"})");
  ASSERT_TRUE(r) << r.error().text();
  // Shows that members standing on either side of the tag are both read.
  EXPECT_EQ(std::get<Tcp>(*r), (Tcp{"127.0.0.1", 8080}));
  auto other = serde::from_json_value<Listener>(nlohmann::json::parse(R"({"type":""})"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<NoListener>(*other));
}

TEST(SerdeReaders, ConfigurationScalarConversions) {
  // Goes through read_from with a converting source, since tree_reader() would read the scalars
  // literally and refuse "45" for a number.
  auto read = [](std::string_view text) -> std::optional<serde::Error> {
    auto tree = nlohmann::json::parse(text);
    serde::ConvertingTreeSource<nlohmann::json> src(tree);
    auto r = serde::read_from<Settings2>(src);
    if (r) return std::nullopt;
    return r.error();
  };
  // Conversion happens before the checks: the text "4294967296" becomes a number and then fails
  // the 32-bit range, and "0" fails the nonzero rule. It does not reach into tagged variants, so a
  // listener's port given as "5124" is still a wrong type.
  ASSERT_NO_FATAL_FAILURE(run({
      {"text for a number", read, R"({"interval":"45"})", ErrorClass::data, ""},
      {"words for numbers and switches", read, R"({"interval":"YES","connections":"off","enabled":"On"})",
       ErrorClass::data, ""},
      {"numbers for texts", read, R"({"label":2.5})", ErrorClass::data, ""},
      {"negative", read, R"({"interval":-1})", ErrorClass::data,
       "interval: invalid type: integer `-1`, expected an unsigned 64 bit or less integer"},
      {"not a number", read, R"({"interval":"4x"})", ErrorClass::data,
       "interval: invalid type: string \"4x\", expected an unsigned 64 bit or less integer"},
      {"above 32 bits", read, R"({"connections":4294967296})", ErrorClass::data,
       "connections: invalid value: integer `4294967296`, expected an unsigned 32 bit integer"},
      {"text above 32 bits", read, R"({"connections":"4294967296"})", ErrorClass::data,
       "connections: invalid value: integer `4294967296`, expected an unsigned 32 bit integer"},
      {"not a switch", read, R"({"enabled":"maybe"})", ErrorClass::data,
       "enabled: invalid type: string \"maybe\", expected a boolean"},
      {"table for a text", read, R"({"label":{}})", ErrorClass::data, "label: invalid type: map, expected a string"},
      {"nonzero after conversion", read, R"({"check":"0"})", ErrorClass::data,
       "check: invalid value: integer `0`, expected a nonzero u64"},
      {"tagged variants read literally", read, R"({"listener":{"type":"tcp","address":"a","port":"5124"}})",
       ErrorClass::data, "listener.port: invalid type: string \"5124\", expected u16"},
      {"unknown member", read, R"({"intervall":1})", ErrorClass::data,
       "unknown field `intervall`, expected one of `interval`, `connections`, `enabled`, `label`, `check`, `listener`"},
  }));
  // Each scalar has a kind other than its member's, and `check` is left out to show that its
  // default survives.
  auto tree = nlohmann::json::parse(R"({"interval":2.6,"connections":true,"enabled":0,"label":false})");
  serde::ConvertingTreeSource<nlohmann::json> src(tree);
  auto r = serde::read_from<Settings2>(src);
  ASSERT_TRUE(r) << r.error().text();
  // The fraction is rounded, not cut off: 2.6 becomes 3.
  EXPECT_EQ(r->interval, 3u);
  EXPECT_EQ(r->connections, 1u);
  EXPECT_FALSE(r->enabled);
  EXPECT_EQ(r->label, "false");
  EXPECT_EQ(r->check, 30u);
}
