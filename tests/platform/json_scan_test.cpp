/*
 * Checks a pull scanner for JSON text, and a reformatter for it, against the parser and writer
 * used elsewhere on the platform. Most expected results are computed, not listed: the same text
 * goes through ParseJSON, or through ParseOrderedJSON and WriteJSON, and both sides must agree. A
 * change to the parser or writer can therefore fail these tests with the scanner untouched. The
 * remaining tests fix call order, integer limits, indentation and what happens to the output on
 * failure.
 */
#include "platform/json_scan.h"

#include <gtest/gtest.h>

namespace skarnolith::platform {
namespace {

// SkipValue takes one value and Finish then refuses anything left behind it, so "[1]]" fails in
// the second step although its first value is well formed.
bool ScanAccepts(std::string_view text) {
  JsonScanner sc(text);
  return sc.SkipValue() && sc.Finish();
}

// The scanner's grammar is the parser's grammar.
TEST(JsonScanner, AcceptsWhatTheParserAccepts) {
  // The grouping is only for the reader, since no expected result is stored and the loop asks
  // ParseJSON about each text. Entries are read as C strings, so a text with a zero byte would be
  // cut short here.
  const char* texts[] = {
      "{}", "[]", " 0 ", "-0", "1.5e-3", "-12E+4", "true", "false", "null", R"("a\"b\\c\/\b\f\n\r\t\u00e9")",
      R"({"a":[1,{"b":null}],"c":"\ud83d\ude00"})", "[[[[]]]]", "\"caf\xc3\xa9\"", "{\"k\":\"\xff\"}",
      // refused
      "", " ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "1.", ".5", "-", "1e", "+1", "tru", "nul",
      "\"abc", "\"a\nb\"", "\"\\x\"", "\"\\u12g4\"", "[1 2]", "{} {}", "[1]]", "{\"a\":1}x", "\"\t\"", "[-]",
      "{\"a\":}", "{,}", "[,1]", "\"\\u12\"",
      // the edges where a lenient reader would part from the parser
      "\xEF\xBB\xBF{}", "[1e-400]", "18446744073709551616", "1e400", "-1e400", "[1E+309]", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", R"("\ud800\n")", R"("\ud800\")", R"("\ud800\u12")",
  };
  for (const char* t : texts) {
    EXPECT_EQ(ScanAccepts(t), ParseJSON(t).has_value()) << "text: " << t;
  }
}

// A syntax error reads as the parser words it, wherever the scanner meets it.
TEST(JsonScanner, ErrorsReadAsTheParsers) {
  // The inputs fail at different stages: "[1,x]" breaks inside the value, while "[1] 2" holds a
  // complete value and fails only at Finish.
  for (const char* text : {"", "{\"a\":[1,2", "[1,x]", "\"a\x01\"", "[1] 2", "\"\\ud800\"", "1e400"}) {
    JsonScanner sc(text);
    EXPECT_FALSE(sc.SkipValue() && sc.Finish());
    auto parsed = ParseJSON(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(sc.error(), parsed.error().message()) << text;
  }
}

TEST(JsonScanner, PullsMembersElementsAndTypedValues) {
  // The two long numbers are the largest uint64_t and the smallest int64_t, so both typed reads
  // are tried at their limits.
  JsonScanner sc(R"( {"n": 18446744073709551615, "s": "x\u0041\ud83d\ude00", "l": [true, null, -9223372036854775808],
                     "skip": {"deep": [1, {"x": "}"}]}, "e": [] } )");
  ASSERT_TRUE(sc.EnterObject());
  std::string key;
  uint64_t n = 0;
  std::string s;
  bool b = false;
  int64_t i = 0;
  std::string_view span;

  // Each value has to be consumed, by a read, an enter or a skip, before the next member or
  // element is asked for.
  ASSERT_TRUE(sc.NextMember(key));
  EXPECT_EQ(key, "n");
  ASSERT_TRUE(sc.ReadUint64(n, "n"));
  EXPECT_EQ(n, UINT64_MAX);
  ASSERT_TRUE(sc.NextMember(key));
  ASSERT_TRUE(sc.ReadString(&s));
  // The surrogate pair joins into one character: 0x10000 + 0x3d * 0x400 + 0x200 is U+1F600, four
  // bytes in UTF-8.
  EXPECT_EQ(s, "xA\xf0\x9f\x98\x80");
  ASSERT_TRUE(sc.NextMember(key));
  ASSERT_TRUE(sc.EnterArray());
  ASSERT_TRUE(sc.NextElement());
  ASSERT_TRUE(sc.ReadBool(b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(sc.NextElement());
  // Peek reports the kind without consuming it, so ReadNull still finds the null.
  EXPECT_EQ(sc.Peek(), JsonKind::Null);
  ASSERT_TRUE(sc.ReadNull());
  ASSERT_TRUE(sc.NextElement());
  ASSERT_TRUE(sc.ReadInt64(i, "i"));
  EXPECT_EQ(i, INT64_MIN);
  // The false that ends the array also leaves the scanner ready for the object's next member.
  EXPECT_FALSE(sc.NextElement());
  ASSERT_TRUE(sc.NextMember(key));
  EXPECT_EQ(key, "skip");
  ASSERT_TRUE(sc.SkipValue(&span));
  // The brace inside the string must not close the object, or the span would end too early.
  EXPECT_EQ(span, R"({"deep": [1, {"x": "}"}]})");
  ASSERT_TRUE(sc.NextMember(key));
  ASSERT_TRUE(sc.EnterArray());
  EXPECT_FALSE(sc.NextElement());
  EXPECT_FALSE(sc.NextMember(key));
  EXPECT_TRUE(sc.Finish());
  // NextMember and NextElement return false at a normal end too, so failed() is what tells an end
  // from an error.
  EXPECT_FALSE(sc.failed());
}

// The spelling decides, not the value: 1.0 and 1e3 are whole numbers and are still refused. The
// two long cases are 2^64 and 2^63, each one past the largest value of its type.
TEST(JsonScanner, IntegerReadsRefuseFractionsAndOverflow) {
  struct Case {
    const char* text;
    bool as_unsigned;
    const char* error;
  } cases[] = {
      {"1.0", true, "v: 1.0 is not an unsigned 64-bit integer"},
      {"-1", true, "v: -1 is not an unsigned 64-bit integer"},
      {"18446744073709551616", true, "v: 18446744073709551616 is not an unsigned 64-bit integer"},
      {"9223372036854775808", false, "v: 9223372036854775808 is not a 64-bit integer"},
      {"1e3", false, "v: 1e3 is not a 64-bit integer"},
  };
  for (const auto& c : cases) {
    JsonScanner sc(c.text);
    uint64_t u = 0;
    int64_t i = 0;
    EXPECT_FALSE(c.as_unsigned ? sc.ReadUint64(u, "v") : sc.ReadInt64(i, "v"));
    EXPECT_EQ(sc.error(), c.error);
  }
}

// Reformatting gives exactly what the writer gives for the parsed value, at any starting depth.
TEST(JsonReformat, MatchesTheWriter) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,{"c":[],"d":{}}],"s":"<&>\u2028 \u0041 \u00e9 \ud83d\ude00 \/"})",
      "  [ 1 , -2.5 , \"x\" , [ [ ] ] ]  ",
      "\"caf\xc3\xa9\"",
      "42",
      "{\"k\\\"ey\":\"v\\u0000\"}",
      R"(["\u001F\u00E9\uD83D\uDE00\u0022\u005c\/\\\"<>&", "\u2029 \u0041"])",
      "[\"a<b>c&d \xe2\x80\xa8 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\"]",
      // escapes the writer writes alike, and near misses it rewrites
      R"(["\u003c\u003e\u0026\u001f\u2028", "\u003C\u001F\u000a\u0009\u0041\u007f\u00e9"])",
  };
  for (const char* t : texts) {
    // The ordered parse keeps members as written, "b" before "a" in the first text; a sorting
    // parse would not match output made in input order.
    auto parsed = ParseOrderedJSON(t);
    ASSERT_TRUE(parsed) << t;
    for (int indent : {-1, 2, 4}) {
      for (bool html : {true, false}) {
        JsonStyle style{.Indent = indent, .EscapeHTML = html};
        // Text already in the string has to survive, because the reformatter appends.
        std::string out = "prefix";
        ASSERT_TRUE(AppendReformattedJSON(out, t, style, 0)) << t;
        EXPECT_EQ(out, "prefix" + WriteJSON(*parsed, style)) << t << " indent " << indent << " html " << html;
      }
    }
  }
  std::string nested;
  // The depth counts levels of indentation: at depth 2 with indent 2 the closing brace gets 4
  // spaces, the member 6 and the element 8. The opening brace gets none, as it continues the
  // caller's line.
  ASSERT_TRUE(AppendReformattedJSON(nested, R"({"a":[1]})", {.Indent = 2}, 2));
  EXPECT_EQ(nested, "{\n      \"a\": [\n        1\n      ]\n    }");
}

TEST(JsonReformat, ReplacesInvalidUtf8) {
  std::string out;
  // The literal is split because "\xffb" would be read as a single, too large hex escape.
  ASSERT_TRUE(AppendReformattedJSON(out, "[\"a\xff" "b\"]", {}, 0));
  EXPECT_EQ(out, "[\"a\\ufffdb\"]");
}

// Some of these texts break only after good content, such as the whole member in "{\"a\":1", and
// even then no partial output may stay behind.
TEST(JsonReformat, FailsWithoutAppending) {
  for (const char* t : {"", "{\"a\":1", "[1] [2]", "nul", R"("\ud800x\udc00")"}) {
    std::string out = "kept";
    EXPECT_FALSE(AppendReformattedJSON(out, t, {.Indent = 2}, 1)) << t;
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace skarnolith::platform
