// The turn loop over a scripted model call and a real executor: event order, tool responses, limits, compaction,
// cancellation, goal context and the normalised history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agentbridge/bridge_fixture.h"
#include "provider/context_budget.h"
#include "provider/messages.h"
#include "tools/catalogue.h"

namespace skarnolith::agentbridge {
namespace {

using ::testing::ElementsAre;

// Returns a reference into the given message, so the message has to stay alive as long as the
// result is used.
const Json& Results(const Json& userMessage) { return userMessage["content"]; }
// Reads the first content entry only, which is enough because a normalised tool result carries its
// object there.
Json ResultObject(const Json& block) { return block["toolResult"]["content"][0]["json"]; }

// The first model answer holds text and two tool uses, the second only text. The turn therefore
// makes two requests and leaves four messages: the prompt, the tool uses, one message with both
// results, and the final answer.
TEST_F(BridgeTest, TwoToolCallsAreAnnouncedBeforeEitherRunsAndAnsweredInOneMessage) {
  model.answers.push_back(Answer(Json::array({Json{{"text", "Working."}},
                                              ToolUse("a", "exec_command", J(R"({"cmd":"echo one"})")),
                                              ToolUse("b", "write_file", J(R"({"path":"f.txt","content":"x\n"})"))})));
  model.answers.push_back(TextAnswer("Done."));
  auto out = RunTurn(ctx, "go", TurnConfig());
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Text, "Done.");
  // The order is the point: both `call` lines and the `done` of the first answer come before the
  // first `result` line, so no tool starts while the model is still streaming.
  EXPECT_THAT(sink.lines, ElementsAre("delta Working.", "call exec_command a", "call write_file b", "usage 10/5", "done",
                                      "result exec_command a", "result write_file b", "delta Done.", "usage 10/5",
                                      "done"));
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("f.txt")), "x\n");
  ASSERT_EQ(out.Messages.size(), 4u);
  EXPECT_EQ(out.Messages[0], J(R"({"role":"user","content":[{"text":"go"}]})"));
  const Json& results = Results(out.Messages[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["toolResult"]["toolUseId"], "a");
  EXPECT_EQ(ResultObject(results[0])["output"], "one\n");
  EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "b");
  EXPECT_EQ(results[1]["toolResult"]["status"], "success");
  ASSERT_EQ(model.requests.size(), 2u);
  // The second request is the history up to and including the tool results, which is the first
  // three of the four messages. The fourth is the answer to that request.
  EXPECT_EQ(model.requests[1], Json(out.Messages.begin(), out.Messages.begin() + 3));
}

// Three calls are refused for different reasons: a name that does not exist, a missing argument,
// and a call with two violations. Each still gets a result, so the model can correct itself on the
// next request, and the turn goes on to a normal end.
TEST_F(BridgeTest, UnknownToolsAndInvalidArgumentsAreAnsweredWithoutRunning) {
  model.answers.push_back(Answer(Json::array({ToolUse("x", "no_such_tool", Json::object()),
                                              ToolUse("y", "write_file", J(R"({"path":"f.txt"})")),
                                              ToolUse("z", "read_file", J(R"({"path":"a","max_bytes":0,"extra":1})"))})));
  model.answers.push_back(TextAnswer("ok"));
  auto out = RunTurn(ctx, "go", TurnConfig());
  ASSERT_TRUE(out.Err);
  // Searching backwards from position 0 can match only at the start, so a return of 0 means the
  // line begins with `result`. No such line may appear, since the sink reports results only for
  // tools that ran.
  for (const auto& line : sink.lines) EXPECT_NE(line.rfind("result", 0), 0u) << line;
  EXPECT_FALSE(std::filesystem::exists(work.Join("f.txt")));
  const Json& results = Results(out.Messages[2]);
  ASSERT_EQ(results.size(), 3u);
  // A refusal carries a single key, the `error` read below.
  for (const Json& r : results) EXPECT_EQ(ResultObject(r).size(), 1u) << r;
  std::string unknown = ResultObject(results[0])["error"];
  EXPECT_NE(unknown.find("unknown tool `no_such_tool`"), std::string::npos);
  EXPECT_NE(unknown.find("exec_command, write_stdin, read_file"), std::string::npos);
  EXPECT_EQ(ResultObject(results[1])["error"],
            "invalid arguments for tool `write_file`: missing required string argument: content");
  // Violations are gathered rather than stopping at the first: the unexpected `extra` and the
  // `max_bytes` of 0 end up in one message, joined by a semicolon.
  EXPECT_EQ(ResultObject(results[2])["error"],
            "invalid arguments for tool `read_file`: unexpected argument `extra`; argument `max_bytes` must be at "
            "least 1");
}

// Five identical bad calls are tolerated and the text after them ends the turn normally, while the
// sixth fails it. The last row shows that calls refused by the schema count in the same way as
// calls the tool itself rejects.
TEST_F(BridgeTest, TheSixthIdenticalMalformedCallEndsTheTurn) {
  struct Case {
    const char* name;
    Json input;
    int times;
    bool fatal;
  } cases[] = {
      {"exec_command", J(R"({"cmd":""})"), 5, false},
      {"exec_command", J(R"({"cmd":""})"), 6, true},
      {"write_file", J(R"({"path":"f.txt"})"), 6, true},  // refused by the schema before the tool runs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x{}", c.name, c.times));
    // The cases share one fixture. A fatal case ends before its `gave up` answer is taken, so
    // without clearing, that answer would be the first one served to the next case.
    model.answers.clear();
    model.requests.clear();
    for (int i = 0; i < c.times; ++i) {
      // The ids differ from call to call (`t0`, `t1` and so on) while name and input stay the
      // same, so the repetition has to be recognised without regard to the id.
      model.answers.push_back(Answer(Json::array({ToolUse(fmt::format("t{}", i), c.name, c.input)})));
    }
    model.answers.push_back(TextAnswer("gave up"));
    auto out = RunTurn(ctx, "go", TurnConfig());
    if (!c.fatal) {
      ASSERT_TRUE(out.Err) << out.Err.error().message();
      EXPECT_EQ(out.Text, "gave up");
      continue;
    }
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Err.error().message().rfind(fmt::format("model repeatedly produced an invalid tool call ({}:", c.name), 0), 0u)
        << out.Err.error().message();
    EXPECT_NE(out.Err.error().message().find("missing required string argument"), std::string::npos);
    // The turn stops after the sixth answer without asking again, which leaves `gave up` unused.
    EXPECT_EQ(model.requests.size(), 6u);
    ASSERT_EQ(out.Messages.size(), 13u);  // the prompt, then six requests each answered
    // Even the call that ends the turn gets its result, so the returned history has no open tool
    // use and can be continued.
    EXPECT_EQ(Results(out.Messages[12]).size(), 1u);
  }
}

// An answer with reasoning alone does not end the turn, and the model is asked again. Two such
// answers and one text make 3 calls. With ten of them the turn gives up after the tenth call,
// leaves the queued text untouched, and returns kNoAssistantText as a success.
TEST_F(BridgeTest, ReasoningOnlyAnswersAreAskedAgainUpToTenTimes) {
  Json reasoning = Answer(J(R"([{"reasoningContent":{"reasoningText":{"text":"hmm","signature":"sig"}}}])"));
  struct Case {
    int reasoningAnswers;
    bool thenText;
    std::string text;
    size_t calls;
  } cases[] = {{2, true, "Answer.", 3}, {10, true, kNoAssistantText, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasoningAnswers);
    model.answers.clear();
    model.requests.clear();
    // The search for the `message` line below looks through the whole list, so lines of an earlier
    // case must not remain.
    sink.lines.clear();
    for (int i = 0; i < c.reasoningAnswers; ++i) model.answers.push_back(reasoning);
    if (c.thenText) model.answers.push_back(TextAnswer("Answer."));
    auto out = RunTurn(ctx, "think", TurnConfig());
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    EXPECT_EQ(out.Text, c.text);
    EXPECT_EQ(model.requests.size(), c.calls);
    // The reasoning stays in the history as a message of its own, signature included, even though
    // it led to another request.
    EXPECT_EQ(out.Messages[1], J(R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":
        {"text":"hmm","signature":"sig"}}}]})"));
    bool shown = std::find(sink.lines.begin(), sink.lines.end(), std::string("message ") + kNoAssistantText) !=
                 sink.lines.end();
    EXPECT_EQ(shown, c.text == kNoAssistantText);
  }
}

// The threshold is inclusive: 899999 known tokens send the request as it is, 900000 compact first.
// After compacting, the request is exactly the compactor's output, with no user message added
// behind it.
TEST_F(BridgeTest, AutoCompactionAtTheThresholdContinuesWithoutANewUserMessage) {
  struct Case {
    uint64_t known;
    bool compacts;
  } cases[] = {{899999, false}, {900000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known);
    model.answers = {TextAnswer("Continued.")};
    model.requests.clear();
    compacted.clear();
    sink.lines.clear();
    // A last estimate this large leaves no growth: the known tokens alone decide.
    budget = model::ContextBudget{c.known, uint64_t{1} << 40};
    Json history = J(R"([{"role":"user","content":[{"text":"earlier"}]},{"role":"assistant","content":[{"text":"yes"}]}])");
    auto out = RunTurn(ctx, "next", TurnConfig(history));
    ASSERT_TRUE(out.Err) << out.Err.error().message();
    EXPECT_EQ(out.Text, "Continued.");
    ASSERT_EQ(model.requests.size(), 1u);
    if (!c.compacts) {
      EXPECT_TRUE(compacted.empty());
      continue;
    }
    ASSERT_EQ(compacted.size(), 1u);
    // The new prompt is already the last message of what the compactor receives, which is why it
    // need not be sent again afterwards.
    EXPECT_EQ(compacted[0].back(), J(R"({"role":"user","content":[{"text":"next"}]})"));
    EXPECT_EQ(model.requests[0], compactResult);
    // Compaction reports its own usage (7/3) between the two info lines, before the continued
    // answer reports 10/5.
    EXPECT_THAT(sink.lines, ElementsAre(std::string("info ") + kCompactingInfo, "usage 7/3",
                                        std::string("info ") + kCompactedInfo, "delta Continued.", "usage 10/5", "done"));
    // Known tokens are replaced, not added up: 15 is the 10 input and 5 output tokens of the
    // answer after compaction. Neither the earlier 900000 nor the 7/3 of the compaction is in it.
    EXPECT_EQ(budget.KnownTokens, 15u);
    // The estimate belongs to the request that was sent, the compacted messages with the tool
    // specs, and leaves out the reply.
    EXPECT_EQ(budget.LastEstimate,
              provider::EstimateContextTokens(compactResult, *RequestSpecs(tools::Specs("Default", &cfg)), "Default"));
  }
}

// The provider's refusal, not the token count, starts the compaction here. The mixed case in the
// error text checks that it is recognised regardless of case.
TEST_F(BridgeTest, AContextLimitErrorCompactsAndContinues) {
  model.answers.push_back(platform::Fail(platform::Error("Bedrock ConverseStream failed: HTTP 400: Input is TOO long")));
  model.answers.push_back(TextAnswer("Fits now."));
  // The long prompt gives the compaction something to shrink. A result that is not smaller than
  // the history would end the turn with kCompactionNotReduced, as the next test shows.
  auto out = RunTurn(ctx, std::string(2000, 'b'), TurnConfig());
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  EXPECT_EQ(out.Text, "Fits now.");
  EXPECT_EQ(compacted.size(), 1u);
  EXPECT_EQ(model.requests.back(), compactResult);
}

// The compactor returns 5000 characters for a history of two short messages, so its result is
// discarded and the turn fails. The caller gets the uncompacted messages back, with the new prompt
// at the end so that it is not lost.
TEST_F(BridgeTest, ACompactionThatDoesNotShrinkKeepsTheHistoryWithThePrompt) {
  compactResult = Json::array({Json{{"role", "user"}, {"content", {{{"text", std::string(5000, 'x')}}}}}});
  // Above the 900000 threshold, so compaction is tried before the first request, and its failure
  // means that no request is made.
  budget.KnownTokens = 950000;
  auto out = RunTurn(ctx, "next", TurnConfig(J(R"([{"role":"user","content":[{"text":"earlier"}]}])")));
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Err.error().message(), kCompactionNotReduced);
  EXPECT_EQ(out.Messages, J(R"([{"role":"user","content":[{"text":"earlier"}]},{"role":"user","content":[{"text":"next"}]}])"));
  EXPECT_TRUE(model.requests.empty());
}

// The first tool's result cancels the turn, so the second tool never starts. The result already
// recorded is kept with its output, and the second call gets an error result in its place, so both
// tool uses are answered.
TEST_F(BridgeTest, CancellationDuringToolsKeepsTheRecordedResultAndAnswersTheRest) {
  // A context derived from the fixture's, so cancelling it ends this turn without cancelling `ctx`
  // itself.
  platform::Context turn = platform::Context::WithCancel(ctx);
  sink.onResult = [&](const model::ToolCall&) { turn.Cancel(); };
  model.answers.push_back(Answer(Json::array({ToolUse("a", "exec_command", J(R"({"cmd":"echo one"})")),
                                              ToolUse("b", "exec_command", J(R"({"cmd":"echo two"})"))})));
  auto out = RunTurn(turn, "go", TurnConfig());
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(out.Err.error().Is(platform::kCanceled)) << out.Err.error().message();
  EXPECT_EQ(out.Text, "");
  // The results are not sent back to the model: the cancellation is noticed before a second
  // request.
  EXPECT_EQ(model.requests.size(), 1u);
  ASSERT_EQ(out.Messages.size(), 3u);
  const Json& results = Results(out.Messages[2]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(ResultObject(results[0])["output"], "one\n");
  EXPECT_EQ(results[1], J(R"({"toolResult":{"toolUseId":"b","status":"error","content":[{"json":
      {"ok":false,"error":"Tool was not started: context canceled"}}]}})"));
}

// The first request leads to a tool run and the second fails. The history then holds the prompt,
// the tool use and its result, and the failed request adds nothing, so the finished work is there
// for the next turn.
TEST_F(BridgeTest, AModelErrorKeepsTheCompletedToolWork) {
  model.answers.push_back(Answer(Json::array({ToolUse("a", "exec_command", J(R"({"cmd":"echo one"})"))})));
  model.answers.push_back(platform::Fail(platform::Error("Bedrock ConverseStream failed: HTTP 500: boom")));
  auto out = RunTurn(ctx, "go", TurnConfig());
  ASSERT_FALSE(out.Err);
  // The provider's message reaches the caller word for word. The application decides from such
  // texts how a goal ends, so added or lost wording could matter there.
  EXPECT_EQ(out.Err.error().message(), "Bedrock ConverseStream failed: HTTP 500: boom");
  ASSERT_EQ(out.Messages.size(), 3u);
  EXPECT_EQ(out.Messages[1]["content"][0]["toolUse"]["toolUseId"], "a");
  EXPECT_EQ(ResultObject(Results(out.Messages[2])[0])["output"], "one\n");
}

// The goal context is added to each request as the last block of its last message and never enters
// the returned history. Were it stored, every later request would repeat old copies of it.
TEST_F(BridgeTest, TheGoalContextEndsEveryRequestButIsNeverStored) {
  ASSERT_TRUE(goals.Create("ship the release", 0, false));
  std::string context = goals.Context();
  ASSERT_FALSE(context.empty());
  model.answers.push_back(Answer(Json::array({ToolUse("g", "get_goal", Json::object())})));
  model.answers.push_back(TextAnswer("Shipped."));
  auto out = RunTurn(ctx, "go", TurnConfig());
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  ASSERT_EQ(model.requests.size(), 2u);
  // The context shares the user message with the prompt as a second text block and does not form a
  // message of its own.
  EXPECT_EQ(model.requests[0].back(), (Json{{"role", "user"}, {"content", {{{"text", "go"}}, {{"text", context}}}}}));
  // Here the last message holds tool results, so the context follows the `toolResult` block.
  const Json& last = model.requests[1].back();
  EXPECT_EQ(last["content"][0]["toolResult"]["toolUseId"], "g");
  EXPECT_EQ(last["content"].back(), (Json{{"text", context}}));
  EXPECT_EQ(out.Messages[0], J(R"({"role":"user","content":[{"text":"go"}]})"));
  for (const Json& m : out.Messages) {
    for (const Json& block : m["content"]) EXPECT_NE(block, (Json{{"text", context}}));
  }
}

// A goal manager that could not store its state must block the turn before the model is called, so
// that no work is done for a goal whose record is lost.
TEST_F(BridgeTest, AGoalPersistenceErrorStopsEveryModelCall) {
  goal::Manager failing([](const std::optional<goal::State>&) { return platform::Status(platform::Fail("disk full")); });
  // Create has to fail here: the manager's only callback returns `disk full`, and the turn later
  // reports that same error.
  ASSERT_FALSE(failing.Create("x", 0, false));
  tools::ExecutorOptions options = Options();
  options.Goals = &failing;
  // Replaces the fixture's executor by one that uses the failing manager. This has to happen
  // before RunTurn is called.
  executor.emplace(std::move(options));
  model.answers.push_back(TextAnswer("never"));
  auto out = RunTurn(ctx, "go", TurnConfig());
  ASSERT_FALSE(out.Err);
  EXPECT_NE(out.Err.error().message().find("disk full"), std::string::npos);
  EXPECT_TRUE(model.requests.empty());
}

// Five history entries become seven messages. The string is dropped, which leaves four. The open
// tool use `u` gets a result message, then come the prompt and the answer.
TEST_F(BridgeTest, TheHistoryComesBackNormalised) {
  Json history = J(R"(["not a message",
    {"role":"user","content":[{"text":"q"}]},
    {"role":"assistant","content":[{"toolUse":{"toolUseId":"t","name":"get_goal","input":{}}}]},
    {"role":"user","content":[{"toolResult":{"toolUseId":"t","content":[{"text":"plain words"}]}}]},
    {"role":"assistant","content":[{"toolUse":{"toolUseId":"u","name":"get_goal","input":{}}}]}])");
  model.answers.push_back(TextAnswer("fine"));
  auto out = RunTurn(ctx, "go", TurnConfig(history));
  ASSERT_TRUE(out.Err) << out.Err.error().message();
  ASSERT_EQ(out.Messages.size(), 7u);
  EXPECT_EQ(out.Messages[0], J(R"({"role":"user","content":[{"text":"q"}]})"));
  EXPECT_EQ(out.Messages[2], J(R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success",
      "content":[{"json":{"text":"plain words"}}]}}]})"));
  // The history ended with a tool use and no result, so an interrupted result is put in before the
  // new prompt.
  EXPECT_EQ(ResultObject(Results(out.Messages[4])[0])["error"], provider::kInterruptedToolResult);
  EXPECT_EQ(out.Messages[5], J(R"({"role":"user","content":[{"text":"go"}]})"));
}

// Each case takes one required part away from an otherwise complete configuration. They share one
// error text, and the messages come back as given, without even the prompt.
TEST_F(BridgeTest, MissingPartsFailAndLeaveTheHistory) {
  const struct {
    const char* name;
    std::function<void(Config&)> drop;
  } cases[] = {
      {"sink", [](Config& c) { c.Sink = nullptr; }},
      {"model calls", [](Config& c) { c.Transport = nullptr; }},
      {"compactor", [](Config& c) { c.Compactor = nullptr; }},
  };
  for (const auto& tc : cases) {
    Config c = TurnConfig(J(R"([{"role":"user","content":[{"text":"q"}]}])"));
    tc.drop(c);
    // Copied before the call, so the comparison does not depend on what the turn does with the
    // configuration.
    Json given = c.Messages;
    auto out = RunTurn(ctx, "go", c);
    ASSERT_FALSE(out.Err) << tc.name;
    EXPECT_EQ(out.Err.error().message(),
              "agent bridge requires model configuration, model calls, compactor, executor and sink")
        << tc.name;
    EXPECT_EQ(out.Messages, given) << tc.name;
  }
}

// The total is computed from input and output (1000 + 50 = 1050) and the reported `totalTokens` of
// 9 is ignored. Odd values are read leniently: 12.9 is cut to 12, the text `"7"` counts as 7, and
// a negative number or a boolean becomes 0. A null usage gives the default value.
TEST(ModelAdapterTest, UsageFromBedrock) {
  struct Case {
    const char* usage;
    model::Usage want;
  } cases[] = {
      {R"({"inputTokens":1000,"outputTokens":50,"totalTokens":9,"cacheReadInputTokens":200,"cacheWriteInputTokens":300})",
       {1000, 50, 1050, 200, 300, std::nullopt}},
      {R"({"inputTokens":12.9,"outputTokens":"7","cacheReadInputTokens":-4,"cacheWriteInputTokens":true})",
       {12, 7, 19, 0, 0, std::nullopt}},
      {R"(null)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.usage);
    EXPECT_EQ(UsageFromBedrock(Json{{"usage", J(c.usage)}}), c.want);
  }
}

// A parameter schema that is no object fails the whole list, and the error names the tool. A
// description that is no string is milder: the number 5 becomes an empty text and the tool is
// kept.
TEST(ModelAdapterTest, RequestSpecsRefuseAParameterSchemaThatIsNoObject) {
  auto specs = RequestSpecs(J(R"([{"name":"odd","description":"d","parameters":"text"}])"));
  ASSERT_FALSE(specs);
  EXPECT_EQ(specs.error().message().rfind("tool odd schema: ", 0), 0u);
  auto ok = RequestSpecs(J(R"([{"type":"function","name":"n","description":5,"parameters":{"type":"object"}}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, J(R"([{"type":"function","name":"n","description":"","parameters":{"type":"object"}}])"));
}

}  // namespace
}  // namespace skarnolith::agentbridge
