#include "provider/context_budget.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "provider/messages.h"

namespace skarnolith::provider {
namespace {

Json J(std::string_view text) { return *platform::ParseJSON(text); }

uint64_t Reference(const Json& messages, const Json& tools, const std::string& mode) {
  Json request = {{"messages", messages},
                  {"system", Json::array({{{"text", SystemPrompt(mode)}}})},
                  {"tools", tools.empty() ? Json(nullptr) : tools}};
  return (platform::WriteJSON(request).size() + 3) / 4;
}

TEST(EstimateContextTokensTest, IsTheEncodedRequestDividedByFour) {
  Json messages = J(R"([{"role":"user","content":[{"text":"<b>caf\u00e9 & \u2028</b>"}]},"raw",
      {"role":"assistant","content":[{"toolUse":{"toolUseId":"a","name":"n","input":{"x":1.5}}}]}])");
  Json tools = J(R"([{"name":"t","description":"d","parameters":{"type":"object"}}])");
  for (const std::string mode : {"Default", "Plan"}) {
    EXPECT_EQ(EstimateContextTokens(messages, tools, mode), Reference(messages, tools, mode)) << mode;
    EXPECT_EQ(EstimateContextTokens(messages, Json::array(), mode), Reference(messages, Json::array(), mode));
    EXPECT_EQ(EstimateContextTokens(messages, nullptr, mode), Reference(messages, Json::array(), mode));
  }
  // Not repaired: the unanswered tool use adds nothing.
  EXPECT_EQ(EstimateContextTokens(Json::array(), nullptr, "Default"), Reference(Json::array(), Json::array(), "Default"));
}

TEST(ContextLimitErrorTest, RecognisesContextLengthErrors) {
  struct Case {
    const char* text;
    bool want;
  };
  std::vector<Case> cases = {
      {"Bedrock Converse failed: HTTP 400: Input is too long for requested model.", true},
      {"prompt is too long: 1000001 tokens > 1000000 maximum", true},
      {"ValidationException: TOO MANY TOKENS", true},
      {"Context Window Exceeded", true},
      {"Bedrock ConverseStream failed: HTTP 429: Too many requests", false},
      {"input is long", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContextLimitError(platform::Error(c.text)), c.want) << c.text;
  EXPECT_TRUE(ContextLimitError(platform::Error("prompt is too long").Wrap("compact Bedrock context")));
  EXPECT_FALSE(ContextLimitError(static_cast<const platform::Error*>(nullptr)));
}

TEST(BoundTextTest, HeadMarkerTail) {
  std::string text(100, 'a');
  for (int i = 0; i < 100; ++i) text[static_cast<size_t>(i)] = static_cast<char>('0' + i % 10);
  EXPECT_EQ(BoundText(text, 100), text);
  EXPECT_EQ(BoundText(text, 1000), text);
  std::string bounded = BoundText(text, 99);
  EXPECT_EQ(bounded, text.substr(0, 19) + std::string(kTruncationMarker) + text.substr(80));
  EXPECT_EQ(bounded.size(), 99u);
  EXPECT_EQ(BoundText(text, 60), std::string(kTruncationMarker));
  EXPECT_EQ(BoundText(text, 59), "");
  EXPECT_EQ(BoundText("", 0), "");
}

TEST(BoundTextTest, NeverSplitsACharacter) {
  // "é" is two bytes, "€" three, "𝄞" four: every limit gives valid UTF-8 within the limit.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "é€𝄞a";
  for (size_t limit = 60; limit < text.size(); ++limit) {
    std::string b = BoundText(text, limit);
    EXPECT_LE(b.size(), limit) << limit;
    EXPECT_TRUE(platform::ValidUTF8(b)) << limit;
    EXPECT_NE(b.find(kTruncationMarker), std::string::npos) << limit;
  }
  // With room for 3 head bytes the two-byte "é" fits but the "€" after it does not.
  std::string b = BoundText(text, 66);
  EXPECT_TRUE(b.starts_with(std::string("é") + std::string(kTruncationMarker))) << b;
}

TEST(BoundToolOutputTest, WrapsLongOutputs) {
  std::string exact(40000, 'x');
  EXPECT_EQ(BoundToolOutput(exact), exact);

  std::string failing = R"({"ok":false,"output":")" + std::string(50000 - 24, 'y') + R"("})";
  ASSERT_EQ(failing.size(), 50000u);
  std::string wrapped = BoundToolOutput(failing);
  EXPECT_LE(wrapped.size(), 40000u);
  Json w = J(wrapped);
  EXPECT_EQ(w["ok"], false);
  EXPECT_EQ(w["truncated"], true);
  EXPECT_EQ(w["original_bytes"], 50000);
  EXPECT_TRUE(w["output"].get<std::string>().starts_with(R"({"ok":false,"output":"yyy)"));
  EXPECT_TRUE(wrapped.starts_with(R"({"ok":false,"original_bytes":50000,"output":)"));

  // Text that escapes to twice its size is halved until the wrapper fits.
  std::string escaping(60000, '<');
  std::string w2 = BoundToolOutput(escaping);
  EXPECT_LE(w2.size(), 40000u);
  EXPECT_EQ(J(w2)["ok"], true);
  EXPECT_EQ(J(w2)["output"].get<std::string>().size(), 4968u);
}

}  // namespace
}  // namespace skarnolith::provider
