/*
 * Fixes the exact bytes the JSON writer produces and how forgiving the reader is. Writer cases
 * compare whole strings, because escapes, number forms, member order and indentation are all part
 * of the result. Reader cases parse one object and query it through the helpers, which answer a
 * missing or mistyped member with an empty result instead of an error.
 */
#include "platform/json.h"
#include "platform/strings.h"

#include <gtest/gtest.h>

namespace skarnolith::platform {
namespace {

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\\", R"("tab\tnl\ncr\rbs\\")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\b\f")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJSON(Json(c.in)), c.want) << Quote(c.in);
  }
}

// Plain digits last up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent. A whole
// double loses its fraction, so 1.0 is written as 1.
TEST(JsonWriter, NumbersExactAndShortest) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(0.1), "0.1"},
      {Json(1.0), "1"},
      {Json(-2.5), "-2.5"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(123456789.125), "123456789.125"},
      {Json(0.0), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(WriteJSON(c.in), c.want);
}

TEST(JsonWriter, SortedCompactAndOrderedIndented) {
  // Json sorts keys by byte value, so "B" (0x42) comes before "a" (0x61) and "é" (0xc3) comes
  // last. OrderedJson below keeps insertion order.
  Json j = {{"b", 1}, {"a", Json::array({true, nullptr})}, {"\xc3\xa9", Json::object()}, {"B", "x"}};
  EXPECT_EQ(WriteJSON(j), R"({"B":"x","a":[true,null],"b":1,"é":{}})");

  OrderedJson o;
  o["z"] = 1;
  o["a"] = OrderedJson::array();
  o["m"] = {{"y", "<"}, {"x", 2}};
  EXPECT_EQ(WriteJSON(o), R"({"z":1,"a":[],"m":{"y":"\u003c","x":2}})");
  EXPECT_EQ(WriteJSON(o, {.Indent = 2}),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"y\": \"\\u003c\",\n    \"x\": 2\n  }\n}");
  EXPECT_EQ(WriteJSON(Json("<&>"), {.EscapeHTML = false}), "\"<&>\"");
}

TEST(JsonReader, TolerantParseAndLenientMembers) {
  auto v = ParseJSON("{\"s\":\"a\xff\",\"n\":3,\"b\":true,\"o\":{},\"a\":[]}");
  ASSERT_TRUE(v);
  EXPECT_EQ(JsonString(*v, "s"), "a\xef\xbf\xbd");
  EXPECT_EQ(JsonString(*v, "n"), std::nullopt);  // wrong type counts as absent
  EXPECT_EQ(JsonNumber(*v, "n"), 3.0);
  EXPECT_EQ(JsonBool(*v, "b"), true);
  EXPECT_EQ(JsonBool(*v, "missing"), std::nullopt);
  EXPECT_NE(JsonObject(*v, "o"), nullptr);
  EXPECT_EQ(JsonObject(*v, "a"), nullptr);
  EXPECT_NE(JsonArray(*v, "a"), nullptr);
  ASSERT_NE(JsonMemberFold(*v, "S"), nullptr);
  // Asking a value that is not an object is allowed and finds nothing.
  EXPECT_EQ(JsonString(Json::array(), "s"), std::nullopt);

  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad);
  // The JSON library's own exception prefix must not show through in the message.
  EXPECT_EQ(bad.error().message().find("[json.exception"), std::string::npos);
  auto big = ParseJSON("18446744073709551615");
  ASSERT_TRUE(big);
  // A double cannot hold 2^64 - 1 and would round it to 2^64, so the exact digits show the number
  // stayed an integer.
  EXPECT_EQ(WriteJSON(*big), "18446744073709551615");
}

}  // namespace
}  // namespace skarnolith::platform
