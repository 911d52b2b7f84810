/*
 * Checks the token estimate for a request and the recognition of errors that report an overlong
 * context. The estimate is compared with an independent calculation over the encoded JSON, while
 * the error check runs over sample messages, a wrapped error and a null pointer.
 */
#include "provider/context_budget.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"
#include "provider/messages.h"

namespace skarnolith::provider {
namespace {

Json J(std::string_view text) { return *platform::ParseJSON(text); }

// Recomputes the estimate from first principles. Empty tools are encoded as null, not as an empty
// array, which changes the byte count.
uint64_t Reference(const Json& messages, const Json& tools, const std::string& mode) {
  Json request = {{"messages", messages},
                  {"system", Json::array({{{"text", SystemPrompt(mode)}}})},
                  {"tools", tools.empty() ? Json(nullptr) : tools}};
  // Adding 3 rounds the division up: 401 bytes give 404 / 4 = 101 tokens.
  return (platform::WriteJSON(request).size() + 3) / 4;
}

TEST(EstimateContextTokensTest, IsTheEncodedRequestDividedByFour) {
  // Markup, an accented letter, U+2028 and a bare string are included because escaping changes the
  // encoded length, and because malformed elements must be counted too.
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
  // Matching ignores case. "Too many requests" is rate limiting and must not match, although it
  // resembles "too many tokens".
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
  // The cast selects the pointer overload; a null pointer means there is no error.
  EXPECT_FALSE(ContextLimitError(static_cast<const platform::Error*>(nullptr)));
}

}  // namespace
}  // namespace skarnolith::provider
