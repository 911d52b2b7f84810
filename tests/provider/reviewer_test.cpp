/*
 * Follows one permission review from the pending action to the verdict. The action's details are
 * put into a prompt, the prompt into a request body, and the text of the model's reply is searched
 * for a JSON verdict. The model call is handed in as a function, so the tests supply canned
 * replies and see exactly what would be sent. A reply that cannot be read has to end as an error,
 * while a readable one without a clear yes is a refusal.
 */
#include "provider/reviewer.h"

#include <gtest/gtest.h>

#include "provider/prompts.h"

namespace skarnolith::provider {
namespace {

// For literals known to parse: the result is dereferenced without a check.
Json J(std::string_view text) { return *platform::ParseJSON(text); }

Json Reply(std::string_view text) {
  return Json{{"output", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"text", text}}})}}}}}};
}

TEST(ReviewerTest, PromptAndBodyAreExact) {
  // Pins the instruction's length in bytes, so any change of its wording has to be made here as
  // well.
  EXPECT_EQ(std::string_view(kReviewerInstruction).size(), 708u);
  // The braces and %s in the transcript have to come out unchanged, which shows that inserted text
  // is not itself read as a format.
  std::string prompt = ReviewPrompt("user: run {it} %s", "network access", "curl https://x", "/w", "why");
  EXPECT_EQ(prompt,
            "The following is the managed agent context for the pending permission request. User messages are "
            "authoritative for authorization. Assistant and tool entries are context for risk and continuity only.\n"
            ">>> TRANSCRIPT START\nuser: run {it} %s\n>>> TRANSCRIPT END\n\nPending approval request:\n"
            ">>> APPROVAL REQUEST START\nkind=network access\naction=curl https://x\nworkdir=/w\nreason=why\n"
            ">>> APPROVAL REQUEST END\n\nReturn only JSON.");
  // With all five arguments empty, the fixed text around them is 378 - 10 = 368 bytes.
  EXPECT_EQ(ReviewPrompt("", "", "", "", "").size(), 378u - 5 * 2);
  EXPECT_EQ(ReviewBody("P"), (Json{{"system", Json::array({{{"text", kReviewerInstruction}}})},
                                   {"messages", J(R"([{"role":"user","content":[{"text":"P"}]}])")},
                                   {"inferenceConfig", J(R"({"maxTokens":400})")}}));
}

TEST(ReviewerTest, VerdictReading) {
  struct Case {
    std::string reply;
    // Only the JSON value true allows. A missing member and the string "true" both read as false.
    bool allow;
    // A rationale that is missing, blank or not a string is replaced by a fixed phrase.
    const char* rationale;
  };
  std::vector<Case> cases = {
      {"Sure.\n```json\n{\"allow\": true, \"rationale\": \"ok\"}\n```\nThat is my verdict.", true, "ok"},
      {R"({"allow": false})", false, "no rationale provided"},
      {R"({"allow": true, "rationale": "  "})", true, "no rationale provided"},
      {R"({"rationale": "missing allow"})", false, "missing allow"},
      {R"({"allow": "true", "rationale": 5})", false, "no rationale provided"},
      {R"(x {"allow": true, "rationale": "nested {braces}", "extra": {"a": 1}} y)", true, "nested {braces}"},
  };
  for (const auto& c : cases) {
    auto v = ParseReviewVerdict(c.reply);
    ASSERT_TRUE(v) << c.reply << ": " << v.error().message();
    EXPECT_EQ(v->Allow, c.allow) << c.reply;
    EXPECT_EQ(v->Rationale, c.rationale) << c.reply;
  }
}

TEST(ReviewerTest, UnreadableReplies) {
  std::string long_reply(600, 'x');
  auto e = ParseReviewVerdict(long_reply);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "permission reviewer returned invalid JSON: " + std::string(500, 'x') + "...(truncated)");

  // Each é takes two bytes in UTF-8, so 501 of them are 1002 bytes. The expected 1000 bytes are
  // 500 whole characters: the limit counts characters and splits none.
  std::string wide;
  for (int i = 0; i < 501; ++i) wide += "é";
  e = ParseReviewVerdict(wide);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "permission reviewer returned invalid JSON: " + wide.substr(0, 1000) + "...(truncated)");

  for (const char* reply : {"no braces", "} before {", "{ only"}) {
    e = ParseReviewVerdict(reply);
    ASSERT_FALSE(e) << reply;
    EXPECT_EQ(e.error().message(), std::string("permission reviewer returned invalid JSON: ") + reply);
  }
  // Braces are found here but their content does not parse, which has its own message. Only its
  // start is compared, as the parser supplies the rest.
  e = ParseReviewVerdict("{allow: yes}");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with("parse permission reviewer response: ")) << e.error().message();
}

TEST(ReviewerTest, ReviewSendsOneCallAndReadsTheVerdict) {
  std::vector<Json> bodies;
  auto call = [&](const Context&, const Json& body) -> Result<Json> {
    bodies.push_back(body);
    return Reply(R"(Verdict: {"allow": true, "rationale": "user asked"})");
  };
  auto v = ReviewWith(Context::Background(), "user: go", "shell command", "aws s3 ls", "/w", "listing", call);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Allow);
  EXPECT_EQ(v->Rationale, "user asked");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], ReviewBody(ReviewPrompt("user: go", "shell command", "aws s3 ls", "/w", "listing")));

  auto failing = [](const Context&, const Json&) -> Result<Json> { return platform::Fail("Bedrock Converse failed: HTTP 403: denied"); };
  auto e = ReviewWith(Context::Background(), "", "", "", "", "", failing);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Bedrock Converse failed: HTTP 403: denied");
  // An answer without a message is an error, not a refusal.
  auto empty = [](const Context&, const Json&) -> Result<Json> { return J("{}"); };
  e = ReviewWith(Context::Background(), "", "", "", "", "", empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "Bedrock response missing output.message");
}

}  // namespace
}  // namespace skarnolith::provider
