/*
 * Compares the exact bytes produced by the JSON writer with expected text, and checks how stored
 * JSON and query strings are read. Most writer tests append through a JsonWriter into a string
 * they own and look at it after the outermost container is closed. The RawJson cases use
 * nlohmann's parse and to_json_text as the reference, so stored text and generic values must agree
 * on one spelling. The query test parses once, then checks the grouped pairs and the single-value
 * lookup built on them.
 */
#include "serde_fixtures.hpp"

#include "quelm/common/serde/query.hpp"
#include "quelm/common/serde/writer.hpp"

#include <gtest/gtest.h>

namespace serde = quelm_common::serde;
using namespace serde_fixture;

namespace {

// Members go out in call order, which is not alphabetical, and the expected strings below depend
// on it. An empty optional still writes its name, with null as the value.
void write_disk(serde::JsonWriter& w, const Disk& d) {
  w.begin_object();
  w.member("mode", d.mode);
  w.member("index", d.index);
  w.member("size", d.size);
  w.member("path", d.path);
  w.member("bus", d.bus);
  w.end_object();
}

}  // namespace

TEST(SerdeWriter, OneEscapingRule) {
  // The control-byte row passes an explicit length of 3, because a plain literal starting with a
  // zero byte would give an empty string. The last row fixes what stays raw: the slash, non-ASCII
  // UTF-8 and 0x7f.
  struct {
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/é😀\x7f", "\"/é😀\x7f\""},
  };
  for (const auto& row : rows) {
    std::string out;
    serde::append_escaped(out, row.in);
    EXPECT_EQ(out, row.out);
    // Generic values follow the same rule.
    EXPECT_EQ(serde::to_json_text(nlohmann::json(row.in)), row.out);
  }
}

// The scan takes eight bytes a step: a byte to escape is found wherever it stands, in keys too.
TEST(SerdeWriter, EscapesFoundAtEveryOffset) {
  // The unescaped entries include the neighbours of the escaped bytes: space follows 0x1f, ! and #
  // surround the quote, [ and ] surround the backslash. A range test that is off by one fails
  // here.
  const std::vector<std::pair<std::string, std::string>> specials = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string(1, '\0'), "\\u0000"}, {"\x1f", "\\u001f"},
      {" ", " "}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}};
  for (const auto& [special, escaped] : specials) {
    // Offsets 0 to 17 cover two full eight-byte steps and a short tail, so the special byte lands
    // in each position of a step and also at the very end.
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string in = std::string(at, 'a') + special + std::string(17 - at, 'b');
      const std::string want = "\"" + std::string(at, 'a') + escaped + std::string(17 - at, 'b') + "\"";
      SCOPED_TRACE(testing::Message() << "byte " << escaped << " at " << at);
      // The leading x shows that append_escaped adds to the string and does not clear it.
      std::string out = "x";
      serde::append_escaped(out, in);
      EXPECT_EQ(out, "x" + want);
      std::string keyed;
      serde::JsonWriter w(keyed);
      w.begin_object();
      w.member(in, 1);
      w.end_object();
      EXPECT_EQ(keyed, "{" + want + ":1}");
    }
  }
}

TEST(SerdeWriter, RecordsInGivenOrderWithNullsAndRepeatedKeys) {
  std::string out;
  serde::JsonWriter w(out);
  w.begin_object();
  w.member("uuid", std::string("u"));
  w.key("disks");
  w.begin_array();
  write_disk(w, Disk{"IMAGE", 1, std::nullopt, "p", std::nullopt});
  // This size is the largest unsigned 64-bit value, so passing through a signed or floating type
  // would change the digits.
  write_disk(w, Disk{"DEVICE", std::nullopt, 18446744073709551615ull, std::nullopt, "SCSI"});
  w.end_array();
  w.member("count", -3);
  w.member("ratio", 2.0);
  w.member("list", std::vector<std::string>{"a", "b"});
  w.member("empty", std::vector<int>{});
  // The writer keeps no record of names already used: the second uuid is written as a further
  // member, not merged or refused.
  w.member("uuid", std::string("again"));
  // Unlike members written by hand, a generic value comes out with sorted keys, since
  // nlohmann::json keeps objects in an ordered map: b before a in the source becomes a before b.
  w.member("extra", nlohmann::json::parse(R"({"b":[{"z":1,"y":null}],"a":{"d":false,"c":1.5}})"));
  w.end_object();
  EXPECT_EQ(out,
            R"({"uuid":"u","disks":[{"mode":"IMAGE","index":1,"size":null,"path":"p","bus":null},)"
            R"({"mode":"DEVICE","index":null,"size":18446744073709551615,"path":null,"bus":"SCSI"}],)"
            R"("count":-3,"ratio":2.0,"list":["a","b"],"empty":[],"uuid":"again",)"
            R"("extra":{"a":{"c":1.5,"d":false},"b":[{"y":null,"z":1}]}})");

  // What the writer writes, the reader reads back.
  std::string disk_text;
  serde::JsonWriter dw(disk_text);
  // The quote in the path makes the round trip cover both escaping and unescaping.
  Disk d{"IMAGE", 7, 4096, "/p\"x", "VIRTIO"};
  write_disk(dw, d);
  auto back = serde::from_json_text<Disk>(disk_text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(SerdeWriter, DeepGenericValueDoesNotRecurse) {
  nlohmann::json deep = nlohmann::json::array();
  // p follows the innermost array. Only that array grows, so the pointer stays valid: its parents
  // are not touched again.
  nlohmann::json* p = &deep;
  for (int i = 0; i < 100000; ++i) {
    p->push_back(nlohmann::json::array());
    p = &p->back();
  }
  std::string text = serde::to_json_text(deep);
  // 100000 nested arrays plus the outer one make 100001 pairs of brackets, or 200002 characters.
  EXPECT_EQ(text.size(), 200002u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

// Stored JSON text comes out as the writer would write its value, whether it is taken as it
// stands (already in that form) or read and written again.
TEST(SerdeWriter, RawJsonGivesTheWritersText) {
  // compact tells whether the quick scan may take the text unchanged. True promises that the text
  // is already the writer's form; false promises nothing, as 0.5 is refused though its text may
  // not change. Going by the rows, 19 digits pass without a sign and 18 after a minus, while 19
  // after a minus are read.
  struct {
    std::string in;
    bool compact;
  } rows[] = {
      {R"([{"bus":"VIRTIO","id":"disk0","index":0,"size":68719476736}])", true},
      {R"({"a":{"c":[true,false,null]},"b":-12,"c":"x\"\\\b\f\n\r\t","é":"😀"})", true},
      {"[]", true}, {"{}", true}, {"0", true}, {"\"\"", true}, {"[[],{},[{}]]", true},
      {"18446744073709551615", false},  // past 19 digits: read, not taken
      {"-9223372036854775808", false},
      {"1234567890123456789", true}, {"-123456789012345678", true},
      {R"({"b":1,"a":2})", false},        // keys out of order
      {R"({"a":1,"a":2})", false},        // a repeated key
      {R"({"a": 1})", false}, {" []", false}, {"[1, 2]", false}, {"[]\n", false},
      {"-0", false}, {"1.0", false}, {"1e3", false}, {"1E3", false}, {"0.5", false}, {"-1.5e-3", false},
      {R"(["\/"])", false}, {R"(["\u00e9"])", false}, {R"(["\u001f"])", false}, {R"({"a\"b":1})", false},
      {std::string("[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(serde::RawJson::is_compact(row.in), row.compact);
    auto raw = serde::RawJson::from_text(row.in);
    ASSERT_TRUE(raw);
    // Holds for both paths: "[1, 2]" is parsed and comes out as "[1,2]", while "[]" is kept as it
    // stands.
    EXPECT_EQ(raw->text(), serde::to_json_text(nlohmann::json::parse(row.in)));
    EXPECT_EQ(raw->value(), nlohmann::json::parse(row.in));
  }
  // Not JSON at all, also where the quick scan stops early.
  for (const std::string& bad : std::vector<std::string>{"", "[", "[1,]", "{\"a\"}", "{\"a\":1,}", "tru", "nul", "[01]", "[1]x", "\"a",
                          std::string("\"\x01\""), std::string("\"\xc3\""), std::string("\"\xed\xa0\x80\""),
                          std::string("\"\xf4\x90\x80\x80\""), std::string("\"\xc0\xaf\""), std::string("\"\xff\"")}) {
    SCOPED_TRACE(bad);
    // The byte strings at the end of the list are malformed UTF-8: a lead byte alone, an encoded
    // surrogate, a code point above U+10FFFF, an overlong slash and a byte that UTF-8 never uses.
    EXPECT_FALSE(serde::RawJson::is_compact(bad));
    EXPECT_FALSE(serde::RawJson::from_text(bad));
  }
  // Long strings, stepped over eight bytes at a time: what stops the step is judged wherever it
  // stands.
  const std::vector<std::pair<std::string, bool>> inside = {
      {"\\n", true}, {"\\\"", true}, {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true}, {"\x7f", true},
      {"\x01", false}, {"\\u00e9", false}, {"\\/", false}, {"\xc3", false}, {"\xed\xa0\x80", false}, {"\xff", false}};
  for (const auto& [piece, compact] : inside) {
    for (std::size_t at = 0; at <= 17; ++at) {
      const std::string text = "[\"" + std::string(at, 'a') + piece + std::string(17 - at, 'b') + "\"]";
      SCOPED_TRACE(testing::Message() << text);
      EXPECT_EQ(serde::RawJson::is_compact(text), compact);
    }
  }
  // Keys ordered by their bytes, also past the first eight.
  for (const auto& [text, compact] : std::vector<std::pair<std::string, bool>>{
           {R"({"abcdefghij":1,"abcdefghik":2})", true}, {R"({"abcdefghik":1,"abcdefghij":2})", false},
           {R"({"abcdefgh":1,"abcdefghi":2})", true}, {R"({"abcdefghi":1,"abcdefgh":2})", false},
           {"{\"a\":1,\"\xc3\xa9\":2}", true}, {"{\"\xc3\xa9\":1,\"z\":2}", false}}) {
    SCOPED_TRACE(text);
    // Bytes compare as unsigned, so 0xc3 sorts after z, and a key that is a prefix of another
    // comes first. Signed char comparison would reverse the last two rows.
    EXPECT_EQ(serde::RawJson::is_compact(text), compact);
  }

  std::string deep(100, '[');
  deep += std::string(100, ']');
  // The quick scan gives up at this depth although the text is already compact; from_text still
  // accepts it and yields the same text.
  EXPECT_FALSE(serde::RawJson::is_compact(deep));
  EXPECT_EQ(serde::RawJson::from_text(deep)->text(), deep);

  std::string out;
  serde::JsonWriter w(out);
  w.begin_object();
  // The space and the key order are normalised before the writer sees the value, so embedding it
  // needs no second pass. A default RawJson stands for null.
  w.member("disks", *serde::RawJson::from_text(R"([{"size":1, "id":"d"}])"));
  w.member("none", serde::RawJson());
  w.end_object();
  EXPECT_EQ(out, R"({"disks":[{"id":"d","size":1}],"none":null})");
}

// Names prepared at build time write what the same names written at run time do, and the
// separators follow the nesting: empty containers, containers in arrays, values after them.
TEST(SerdeWriter, PreparedNamesAndSeparatorsAcrossNesting) {
  // Runs one call sequence with either kind of name. Each name is passed twice, and the two
  // spellings must match or the outputs differ for the wrong reason.
  auto write = [](bool prepared) {
    std::string out;
    serde::JsonWriter w(out);
    auto member = [&](auto key, std::string_view name, const auto& value) {
      if (prepared) w.member(key, value);
      else w.member(name, value);
    };
    w.begin_object();
    member(serde::Key("a"), "a", 1);
    w.key("list");
    w.begin_array();
    w.begin_object();
    w.end_object();
    w.begin_array();
    w.end_array();
    w.begin_object();
    member(serde::Key("b"), "b", std::optional<int>());
    member(serde::Key("c/\xc3\xa9"), "c/\xc3\xa9", "x");
    w.end_object();
    // A value straight after a closed object needs a comma from the enclosing array, giving
    // "},2]".
    w.value(2);
    w.end_array();
    member(serde::Key("long_member_name_past_eight"), "long_member_name_past_eight", true);
    // Text members: first in their object, empty, escaped, too long to go out in one piece.
    w.key("texts");
    w.begin_object();
    member(serde::Key("t"), "t", std::string());
    member(serde::Key("t"), "t", std::string_view("a\"b\n"));
    member(serde::Key("t"), "t", std::string(200, 'x'));
    member(serde::Key("t"), "t", std::string(200, 'x') + "\t");
    w.end_object();
    w.end_object();
    return out;
  };
  const std::string want = "{\"a\":1,\"list\":[{},[],{\"b\":null,\"c/\xc3\xa9\":\"x\"},2],"
                           "\"long_member_name_past_eight\":true,\"texts\":{\"t\":\"\",\"t\":\"a\\\"b\\n\",\"t\":\"" +
                           std::string(200, 'x') + "\",\"t\":\"" + std::string(200, 'x') + "\\t\"}}";
  EXPECT_EQ(write(false), want);
  EXPECT_EQ(write(true), want);
}

TEST(SerdeQuery, SplitDecodeAndGroup) {
  // Names are decoded before grouping, so %41 becomes A, apart from a. Groups keep the order of
  // first appearance, the empty piece in && is dropped, and f splits at its first equals sign.
  // Broken escapes stay as typed, while %ff decodes to invalid UTF-8 and becomes the replacement
  // character.
  auto q = serde::QueryPairs::parse("a=1&b=&a=2&c&%41=%7e+x&&d=50%&e=%zz&f=x=y&g=%ff");
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"a", {"1", "2"}}, {"b", {""}},      {"c", {""}},    {"A", {"~ x"}},
      {"d", {"50%"}},    {"e", {"%zz"}},   {"f", {"x=y"}}, {"g", {"\xef\xbf\xbd"}},
  };
  ASSERT_EQ(q.groups().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(q.groups()[i].key, want[i].first);
    EXPECT_EQ(q.groups()[i].values, want[i].second);
  }

  // single fails for a name with several values, here a with 1 and 2. An empty value, a name
  // without an equals sign and an absent name all give success with no value.
  struct {
    const char* key;
    bool ok;
    std::optional<std::string> value;
  } rows[] = {
      {"a", false, {}}, {"b", true, {}}, {"c", true, {}}, {"absent", true, {}}, {"A", true, "~ x"}, {"Z", true, {}},
  };
  for (const auto& row : rows) {
    auto v = q.single(row.key);
    ASSERT_EQ(v.has_value(), row.ok) << row.key;
    if (!v) {
      EXPECT_EQ(v.error().text(), std::string(row.key) + ": unsupported value");
      // The name a is written out because it is the only row expected to fail; another failing row
      // would need its own text.
      EXPECT_EQ(v.error().rejection_text(), "Failed to deserialize query string: a: unsupported value");
      continue;
    }
    EXPECT_EQ(v->has_value(), row.value.has_value()) << row.key;
    if (*v && row.value) {
      EXPECT_EQ(**v, *row.value);
    }
  }
  EXPECT_TRUE(serde::QueryPairs::parse("").groups().empty());
  // With an empty key the message stands alone, without the "name: " prefix seen above.
  EXPECT_EQ((serde::QueryError{"", "missing field `before`"}.rejection_text()),
            "Failed to deserialize query string: missing field `before`");
}
