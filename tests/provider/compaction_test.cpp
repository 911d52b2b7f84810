/*
 * Exercises compaction of a Converse history: older messages are turned into evidence text, a
 * model call summarises them, and the result is the user's own recent words followed by a
 * checkpoint message. CompactWith receives the model call as a function, so the tests hand it
 * FakeCall, which replays queued answers and keeps the request bodies for inspection. The cases
 * cover the exact request and result, dropping old evidence by estimate and after a length error,
 * failures that end the compaction, and the separate budget for retained user text.
 */
#include "provider/compaction.h"

#include <gtest/gtest.h>

#include "provider/context_budget.h"
#include "provider/messages.h"
#include "provider/prompts.h"

namespace skarnolith::provider {
namespace {

// Dereferences the parse result without checking it, so pass only text known to be valid JSON.
Json J(std::string_view text) { return *platform::ParseJSON(text); }

// Builds a successful Converse answer with one text block. The default usage deliberately carries
// no total, which lets a test check that the total is derived from the two counts.
Json Summary(std::string_view text, Json usage = Json{{"inputTokens", 100}, {"outputTokens", 20}}) {
  return Json{{"output", {{"message", {{"role", "assistant"}, {"content", Json::array({{{"text", text}}})}}}}},
              {"usage", std::move(usage)}};
}

// A scripted Converse call that records every body it is sent.
struct FakeCall {
  // Consumed from the front, one per call. Once the queue is empty a call fails with "no answer
  // left", so an unexpected extra request surfaces as a different error.
  std::vector<Result<Json>> answers;
  std::vector<Json> bodies;
  ConverseCall fn() {
    // The lambda captures this, so the FakeCall must outlive the function it returns and must not
    // be moved while that function is in use.
    return [this](const Context&, const Json& body) -> Result<Json> {
      // Recorded before an answer is picked, so requests that end in an error are counted too.
      bodies.push_back(body);
      if (answers.empty()) return platform::Fail("no answer left");
      Result<Json> a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  // The evidence blocks of the i-th request (everything before the instruction).
  Json evidence(size_t i) const {
    // Works on a copy, leaving the recorded body whole. The last block is the instruction, and i
    // must name a request that was really made, or at() throws.
    Json content = bodies.at(i)["messages"][0]["content"];
    content.erase(content.size() - 1);
    return content;
  }
};

Json UserText(std::string text) { return {{"role", "user"}, {"content", Json::array({{{"text", std::move(text)}}})}}; }

// With nothing to summarise no request is made, so there is no usage to report and no checkpoint
// message is added.
TEST(CompactHistoryTest, EmptyHistoryIsReturnedUnchanged) {
  FakeCall call;
  auto r = CompactWith(Context::Background(), Json::array(), "Default", call.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Messages, Json::array());
  EXPECT_FALSE(r->Usage);
  EXPECT_TRUE(call.bodies.empty());
}

TEST(CompactHistoryTest, SummarisesEvidenceAndKeepsTheUsersWords) {
  // The history mixes an earlier checkpoint, a message with two text blocks, a tool call with its
  // result, an empty text and a reasoning block, so that each kind of block takes its own path
  // into the evidence.
  Json history = J(R"([
    {"role":"user","content":[{"text":"[Context checkpoint]\nold summary"}]},
    {"role":"user","content":[{"text":"fix the build"},{"text":"please"}]},
    {"role":"assistant","content":[{"text":"Looking."},{"toolUse":{"toolUseId":"t1","name":"read_file","input":{"path":"<a>"}}}]},
    {"role":"user","content":[{"toolResult":{"toolUseId":"t1","status":"success","content":[{"json":{"ok":true}}]}}]},
    {"role":"assistant","content":[{"text":""},{"reasoningContent":{"reasoningText":{"text":"hm","signature":"s"}}}]}])");
  FakeCall call;
  call.answers.push_back(Summary("  Done so far: nothing.\n"));
  auto r = CompactWith(Context::Background(), history, "Plan", call.fn());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(call.bodies.size(), 1u);

  const Json& body = call.bodies[0];
  EXPECT_EQ(body["system"], Json::array({{{"text", SystemPrompt("Plan")}}}));
  EXPECT_EQ(body["inferenceConfig"], J(R"({"maxTokens":8000})"));
  EXPECT_FALSE(body.contains("toolConfig"));
  EXPECT_FALSE(body.contains("additionalModelRequestFields"));
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  auto evidence = [](const char* role, const std::string& text) {
    return Json{{"text", fmt::format("Recorded {} message (historical evidence):\n{}", role, text)}};
  };
  // Blocks become evidence one by one, not message by message: "fix the build" and "please" stay
  // apart, and the empty text yields nothing. Blocks that aren't text are written as JSON with
  // sorted keys and escaped angle brackets, behind a second prefix. The instruction comes last.
  Json want = Json::array({
      evidence("user", "[Context checkpoint]\nold summary"),
      evidence("user", "fix the build"),
      evidence("user", "please"),
      evidence("assistant", "Looking."),
      evidence("assistant", R"(Recorded conversation evidence: {"toolUse":{"input":{"path":"\u003ca\u003e"},"name":"read_file","toolUseId":"t1"}})"),
      evidence("user", R"(Recorded conversation evidence: {"toolResult":{"content":[{"json":{"ok":true}}],"status":"success","toolUseId":"t1"}})"),
      evidence("assistant", R"(Recorded conversation evidence: {"reasoningContent":{"reasoningText":{"signature":"s","text":"hm"}}})"),
      Json{{"text", kCompactionInstruction}},
  });
  EXPECT_EQ(body["messages"][0]["content"], want);
  // Pins the instruction's length in bytes, so an edit to its wording must update this number as
  // well.
  EXPECT_EQ(std::string_view(kCompactionInstruction).size(), 398u);

  // The two text blocks of one user message are joined by a newline. The old checkpoint has the
  // user role but isn't kept as the user's words, otherwise summaries would pile up with each
  // compaction. The new summary is trimmed before its prefix is added.
  EXPECT_EQ(r->Messages, Json::array({UserText("fix the build\nplease"),
                                      UserText("[Context checkpoint]\nDone so far: nothing.")}));
  ASSERT_TRUE(r->Usage);
  EXPECT_EQ(r->Usage->InputTokens, 100u);
  EXPECT_EQ(r->Usage->OutputTokens, 20u);
  // The answer held no total, so 120 is the sum 100 + 20.
  EXPECT_EQ(r->Usage->TotalTokens, 120u);
}

TEST(CompactHistoryTest, ToolResultsAloneRetainNothing) {
  // A tool result travels in a user message but holds no text of the user's, so the checkpoint is
  // the sole message left.
  Json history = J(R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"t","name":"n","input":{}}}]},
    {"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{}}]}}]}])");
  FakeCall call;
  call.answers.push_back(Summary("S"));
  auto r = CompactWith(Context::Background(), history, "Default", call.fn());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Messages, Json::array({UserText("[Context checkpoint]\nS")}));
}

TEST(CompactHistoryTest, OversizedEvidenceDropsOldestFirst) {
  Json history = Json::array();
  // Each text is 3 + 39997 = 40000 bytes and starts with its index, which later shows which
  // messages survived. Together they come to about 4,000,000 bytes, or 1,000,000 tokens at four
  // bytes a token.
  for (int i = 0; i < 100; ++i) history.push_back(UserText(fmt::format("{:03}", i) + std::string(39997, 'x')));
  FakeCall call;
  call.answers.push_back(Summary("S"));
  auto r = CompactWith(Context::Background(), history, "Default", call.fn());
  ASSERT_TRUE(r);
  ASSERT_EQ(call.bodies.size(), 1u);
  Json sent = call.bodies[0]["messages"];
  Json evidence = call.evidence(0);
  ASSERT_LT(evidence.size(), 100u);
  // The newest evidence is kept, and the request fits while one more block would not.
  EXPECT_TRUE(evidence.back()["text"].get<std::string>().ends_with("\n099" + std::string(39997, 'x')));
  // Dropping from the front means the first block sent has the index of the number dropped: with
  // 90 blocks left, first is 10 and the text starts with "010".
  size_t first = 100 - evidence.size();
  EXPECT_TRUE(evidence[0]["text"].get<std::string>().find(fmt::format("\n{:03}", first)) != std::string::npos);
  EXPECT_LE(EstimateContextTokens(sent, nullptr, "Default") + kCompactionReserveTokens, kCompactionLimitTokens);
  Json bigger = sent;
  // Puts back the block that was dropped last, wrapped the same way, to prove that no more was
  // dropped than necessary. The ASSERT_LT above guarantees first is at least 1, so first - 1 can't
  // wrap.
  bigger[0]["content"].insert(bigger[0]["content"].begin(),
                              Json{{"text", fmt::format("Recorded user message (historical evidence):\n{:03}", first - 1) +
                                                std::string(39997, 'x')}});
  EXPECT_GT(EstimateContextTokens(bigger, nullptr, "Default") + kCompactionReserveTokens, kCompactionLimitTokens);
  // Retained user text stays within its budget, newest first.
  ASSERT_EQ(r->Messages.size(), 3u);
  // Two texts of 40000 bytes are kept ahead of the checkpoint. They stand in their original order
  // although the budget is spent from the newest backwards.
  EXPECT_EQ(BedrockText(r->Messages[1]), fmt::format("{:03}", 99) + std::string(39997, 'x'));
  EXPECT_EQ(BedrockText(r->Messages[0]).size(), 40000u);
}

TEST(CompactHistoryTest, ContextLengthErrorDropsOldestEvidenceAndRetries) {
  Json history = Json::array({UserText("one"), UserText("two"), UserText("three")});
  FakeCall call;
  platform::Error too_long(R"(Bedrock Converse failed: HTTP 400: {"message":"Input is too long for requested model."})");
  // Two rejections and then a success make three requests, with 3, 2 and 1 evidence blocks: each
  // length error costs the oldest block.
  call.answers = {platform::Fail(too_long), platform::Fail(too_long), Summary("S")};
  auto r = CompactWith(Context::Background(), history, "Default", call.fn());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(call.bodies.size(), 3u);
  EXPECT_EQ(call.evidence(0).size(), 3u);
  EXPECT_EQ(call.evidence(1).size(), 2u);
  EXPECT_EQ(call.evidence(2), Json::array({{{"text", "Recorded user message (historical evidence):\nthree"}}}));

  // With one evidence message left the error ends the compaction.
  FakeCall last;
  // A single queued answer is enough, because dropping the last block would leave nothing to
  // summarise. A retry would end in "no answer left" instead of the wrapped error expected here.
  last.answers = {platform::Fail(too_long)};
  auto e = CompactWith(Context::Background(), Json::array({UserText("only")}), "Default", last.fn());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "compact Bedrock context: " + too_long.message());
}

TEST(CompactHistoryTest, Failures) {
  Json history = Json::array({UserText("hi")});
  struct Case {
    const char* name;
    Result<Json> answer;
    const char* error;
  };
  // Errors from the call itself get the "compact Bedrock context" prefix, while an unusable answer
  // is reported by its own message. A summary of nothing but whitespace counts as empty.
  std::vector<Case> cases = {
      {"other call error", platform::Fail("Bedrock Converse failed: HTTP 500: boom"),
       "compact Bedrock context: Bedrock Converse failed: HTTP 500: boom"},
      {"no output.message", J(R"({"output":{}})"), "Bedrock response missing output.message"},
      {"blank summary", Summary(" \n\t"), "Bedrock compaction returned an empty summary"},
  };
  for (auto& c : cases) {
    FakeCall call;
    call.answers = {c.answer};
    auto r = CompactWith(Context::Background(), history, "Default", call.fn());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // One request means that failures other than a length error aren't retried.
    EXPECT_EQ(call.bodies.size(), 1u) << c.name;
  }
  // A context cancelled beforehand stops the compaction before any request, and its error is
  // passed on without the prefix.
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  FakeCall call;
  auto r = CompactWith(ctx, history, "Default", call.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_TRUE(call.bodies.empty());
}

TEST(RetainedUserMessagesTest, NewestFirstWithinTheBudget) {
  // The newest text takes 50000 bytes, the next is cut to the 30000 that remain of 80000, and the
  // oldest gets nothing. Assistant text in between neither counts nor appears.
  Json history = Json::array({UserText(std::string(50000, 'a')), UserText(std::string(50000, 'b')),
                              {{"role", "assistant"}, {"content", Json::array({{{"text", "not kept"}}})}},
                              UserText(std::string(50000, 'c'))});
  Json kept = RetainedUserMessages(history);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(BedrockText(kept[1]), std::string(50000, 'c'));
  std::string older = BedrockText(kept[0]);
  EXPECT_EQ(older.size(), 30000u);
  // The cut keeps the beginning of the text, and the truncation marker is counted within the 30000
  // bytes.
  EXPECT_TRUE(older.starts_with("bbb"));
  EXPECT_NE(older.find("[Content truncated;"), std::string::npos);
}

}  // namespace
}  // namespace skarnolith::provider
