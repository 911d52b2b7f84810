/*
 * Checks how a Converse request is put together and how its answer is read. Prompts are chosen by
 * mode, tool uses without a result are given one, tool schemas are reduced to a simpler form, and
 * ConverseBody combines these steps into one body. Most tests run tables of JSON text through a
 * function and compare the outcome with expected JSON, while ConverseBodyTest checks the combined
 * request.
 */
#include "provider/messages.h"

#include <gtest/gtest.h>

#include "provider/converse_body.h"
#include "provider/prompts.h"
#include "provider/schema.h"

namespace skarnolith::provider {
namespace {

// Reports text that doesn't parse and carries on with null, so a typo in a table fails the test
// without dereferencing an error.
Json J(std::string_view text) {
  auto j = platform::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(SystemPromptTest, ModeSelectsTheText) {
  // The sizes pin the prompt texts by byte count; an edit to the wording must change them too.
  EXPECT_EQ(std::string_view(kBasePrompt).size(), 957u);
  EXPECT_EQ(std::string_view(kPlanText).size(), 766u);
  EXPECT_EQ(std::string_view(kDefaultText).size(), 167u);
  EXPECT_EQ(SystemPrompt("Plan"), std::string(kBasePrompt) + kPlanText);
  // Only the exact spelling "Plan" selects the plan text. Other case, an empty mode and unknown
  // names fall back to the default.
  for (const char* mode : {"Default", "plan", "", "PLAN"}) {
    EXPECT_EQ(SystemPrompt(mode), std::string(kBasePrompt) + kDefaultText) << mode;
  }
  EXPECT_TRUE(SystemPrompt("Default").ends_with("unless the user asks for one."));
  EXPECT_TRUE(SystemPrompt("Plan").ends_with("</proposed_plan> on their own lines."));
}

// Builds the expected block with ToolResultBlock, so the tables below check where a placeholder
// goes and which id it carries, not the layout of the block.
std::string Placeholder(const std::string& id) {
  return platform::WriteJSON(ToolResultBlock(id, Json{{"ok", false}, {"error", kInterruptedToolResult}}));
}

TEST(RepairToolResultsTest, PairsEveryToolUseWithAResult) {
  // The fragments are joined into whole histories below. res1 answers use1, and use2 has no
  // matching result, so it is the one that needs filling in.
  const std::string use1 = R"({"toolUse":{"toolUseId":"a","name":"read_file","input":{}}})";
  const std::string use2 = R"({"toolUse":{"toolUseId":"b","name":"list_files","input":{}}})";
  const std::string res1 = R"({"toolResult":{"toolUseId":"a","status":"success","content":[{"json":{"ok":true}}]}})";
  const std::string assistant2 = R"({"role":"assistant","content":[)" + use1 + "," + use2 + "]}";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A missing result goes in front of those already in the following user message, whose other
  // members survive. If no user message follows, a new one is inserted directly after the tool
  // use, even between two assistant messages. An empty id can't be paired and gets nothing, and
  // elements of the wrong shape pass through in place.
  std::vector<Case> cases = {
      {"second result missing: synthesized first, then the existing one",
       "[" + assistant2 + R"(,{"role":"user","extra":1,"content":[)" + res1 + "]}]",
       "[" + assistant2 + R"(,{"role":"user","extra":1,"content":[)" + Placeholder("b") + "," + res1 + "]}]"},
      {"tool use at the end gets a trailing user message",
       R"([{"role":"assistant","content":[)" + use1 + "]}]",
       R"([{"role":"assistant","content":[)" + use1 + R"(]},{"role":"user","content":[)" + Placeholder("a") + "]}]"},
      {"tool use followed by another assistant message",
       R"([{"role":"assistant","content":[)" + use1 + R"(]},{"role":"assistant","content":[{"text":"x"}]}])",
       R"([{"role":"assistant","content":[)" + use1 + R"(]},{"role":"user","content":[)" + Placeholder("a") +
           R"(]},{"role":"assistant","content":[{"text":"x"}]}])"},
      {"answered uses, empty ids, foreign results and malformed elements stay",
       R"([7,{"role":"assistant","content":[)" + use1 +
           R"(,{"toolUse":{"toolUseId":"","name":"x"}},"junk"]},{"role":"user","content":[)" + res1 +
           R"(,{"toolResult":{"toolUseId":"zzz"}}]},{"role":"user"}])",
       R"([7,{"role":"assistant","content":[)" + use1 +
           R"(,{"toolUse":{"toolUseId":"","name":"x"}},"junk"]},{"role":"user","content":[)" + res1 +
           R"(,{"toolResult":{"toolUseId":"zzz"}}]},{"role":"user"}])"},
  };
  for (const auto& c : cases) {
    Json once = RepairToolResults(J(c.in));
    EXPECT_EQ(platform::WriteJSON(once), platform::WriteJSON(J(c.want))) << c.name;
    // Repairing a repaired history must change nothing, otherwise placeholders would gather with
    // each pass.
    EXPECT_EQ(RepairToolResults(once), once) << c.name << ": not idempotent";
  }
}

TEST(RepairToolResultsTest, RecordedResultsFillTheGaps) {
  Json history = J(R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"a","name":"n","input":{}}},
                      {"toolUse":{"toolUseId":"b","name":"n","input":{}}}]}])");
  // Keyed by tool use id. A recorded outcome is used instead of the interrupted placeholder, so
  // real results aren't lost.
  RecordedResults recorded = {{"a", J(R"({"ok":true,"out":"x"})")}, {"b", J(R"({"ok":false,"error":"e"})")}};
  Json repaired = RepairToolResults(history, &recorded);
  ASSERT_EQ(repaired.size(), 2u);
  // Both results share one new user message, in the order of the tool uses. The status follows the
  // recorded "ok": true gives success and false gives error.
  EXPECT_EQ(repaired[1], J(R"({"role":"user","content":[
      {"toolResult":{"toolUseId":"a","status":"success","content":[{"json":{"ok":true,"out":"x"}}]}},
      {"toolResult":{"toolUseId":"b","status":"error","content":[{"json":{"ok":false,"error":"e"}}]}}]})"));
  // With the results now in the history, the recorded ones aren't added a second time.
  EXPECT_EQ(RepairToolResults(repaired, &recorded), repaired);
}

TEST(ToolResultStatusTest, OnlyBooleanFalseIsAnError) {
  EXPECT_EQ(ToolResultStatus(J(R"({"ok":false})")), "error");
  // The string "false", the number 0, a missing member and even an array count as success, so a
  // tool must report a real boolean to be marked as failed.
  for (const char* r : {R"({"ok":true})", R"({"ok":"false"})", R"({"ok":0})", R"({})", "[]"}) {
    EXPECT_EQ(ToolResultStatus(J(r)), "success") << r;
  }
}

TEST(BedrockMessageTest, ReadsOutputMessageAndItsText) {
  Json answer = J(R"({"output":{"message":{"role":"assistant","content":[
      {"text":"Hello"},{"reasoningContent":{"reasoningText":{"text":"no"}}},{"toolUse":{"toolUseId":"x"}},{"text":", world"}]}}})");
  auto m = BedrockMessage(answer);
  ASSERT_TRUE(m);
  EXPECT_EQ(BedrockText(*m), "Hello, world");
  EXPECT_EQ(BedrockText(J(R"({"role":"assistant","content":[]})")), "");
  // Covers each level at which the path can break: no output, no message, a message that isn't an
  // object, and arrays where objects belong.
  for (const char* bad : {R"({})", R"({"output":{}})", R"({"output":{"message":"x"}})", R"({"output":[1]})", "[]"}) {
    auto e = BedrockMessage(J(bad));
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "Bedrock response missing output.message");
  }
}

TEST(CleanSchemaTest, SimplifiesForBedrock) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A union collapses to one alternative: null is dropped, an alternative without a type is passed
  // over, and a string type is used if nothing remains. A const becomes an enum with one string,
  // so 5 turns into "5". Keywords such as "default" are removed, but a property that is itself
  // named "default" stays, because keys under "properties" are names and not keywords.
  std::vector<Case> cases = {
      {R"({"type":["null","integer"]})", R"({"type":"integer"})"},
      {R"({"type":["null"]})", R"({"type":"string"})"},
      {R"({"anyOf":[{"type":"number"},{"type":"null"}]})", R"({"type":"number"})"},
      {R"({"oneOf":[{"enum":[1]},{"type":"boolean"}]})", R"({"type":"boolean"})"},
      {R"({"oneOf":"x"})", R"({"type":"string"})"},
      {R"({"const":5})", R"({"enum":["5"],"type":"string"})"},
      {R"({"const":0.5})", R"({"enum":["0.5"],"type":"string"})"},
      {R"({"const":true})", R"({"enum":["true"],"type":"string"})"},
      {R"({"const":"a"})", R"({"enum":["a"],"type":"string"})"},
      {R"({"additionalProperties":false,"properties":{"p":{"type":"string","default":"x","examples":["y"]}}})",
       R"({"properties":{"p":{"type":"string"}}})"},
      {R"({"$id":"i","$schema":"s","definitions":{},"maxProperties":1,"minProperties":1,"propertyNames":{},
          "exclusiveMaximum":1,"exclusiveMinimum":0,"minimum":0,"description":"d"})",
       R"({"minimum":0,"description":"d"})"},
      {R"({"type":"object","properties":{"default":{"type":["string","null"]},"type":{"type":"integer"}}})",
       R"({"type":"object","properties":{"default":{"type":"string"},"type":{"type":"integer"}}})"},
      {R"({"type":"array","items":[{"const":1},{"anyOf":[]}]})",
       R"({"type":"array","items":[{"enum":["1"],"type":"string"},{"type":"string"}]})"},
      {R"("plain")", R"("plain")"},
      {"null", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSchema(J(c.in)), J(c.want)) << c.in;
}

TEST(ConverseBodyTest, HasExactlyTheRequestMembers) {
  // The second tool has neither name nor description, to show that these become null and the tool
  // isn't dropped.
  Json tools = J(R"([{"name":"read_file","description":"Read","parameters":{"type":"object",
      "properties":{"path":{"type":"string"}},"required":["path"],"additionalProperties":false}},{"parameters":{}}])");
  // The extra "ts" member must not reach the request, and the unanswered tool use must be repaired
  // on the way.
  Json body = ConverseBody(J(R"([{"role":"user","content":[{"text":"hi"}],"ts":1},
      {"role":"assistant","content":[{"toolUse":{"toolUseId":"a","name":"read_file","input":{}}}]}])"),
                           "Plan", tools);
  // The comparison covers the whole body, so a member added to the request later has to be added
  // here as well. The expected messages end with the placeholder for "a", and the tool schema has
  // lost its additionalProperties.
  Json want = {
      {"messages", J(R"([{"role":"user","content":[{"text":"hi"}]},
          {"role":"assistant","content":[{"toolUse":{"toolUseId":"a","name":"read_file","input":{}}}]},
          {"role":"user","content":[)" + Placeholder("a") + "]}]")},
      {"system", Json::array({{{"text", SystemPrompt("Plan")}}})},
      {"inferenceConfig", {{"maxTokens", 16000}}},
      {"toolConfig", J(R"({"tools":[
          {"toolSpec":{"name":"read_file","description":"Read","inputSchema":{"json":{"type":"object",
              "properties":{"path":{"type":"string"}},"required":["path"]}}}},
          {"toolSpec":{"name":null,"description":null,"inputSchema":{"json":{}}}}]})")},
      {"additionalModelRequestFields", J(R"({"thinking":{"type":"enabled","budget_tokens":4000}})")},
  };
  EXPECT_EQ(body, want);

  Json bare = ConverseBody(Json::array(), "Default", Json::array());
  // Without tools the member is still sent, holding an empty list and not null.
  EXPECT_EQ(platform::WriteJSON(bare["toolConfig"]), R"({"tools":[]})");
  EXPECT_EQ(bare["messages"], Json::array());
}

TEST(ConverseBodyTest, ProjectInstructionsFollowTheSystemPromptOnlyWhenThereAreAny) {
  // Empty instructions must give the same body as leaving the argument out, with no empty second
  // system block.
  Json without = ConverseBody(Json::array(), "Default", Json::array(), "");
  EXPECT_EQ(without, ConverseBody(Json::array(), "Default", Json::array()));
  Json with = ConverseBody(Json::array(), "Default", Json::array(), "Build with make.");
  // The instructions form a block of their own after the system prompt, which itself stays
  // unchanged.
  EXPECT_EQ(with["system"], Json::array({{{"text", SystemPrompt("Default")}}, {{"text", "Build with make."}}}));
}

}  // namespace
}  // namespace skarnolith::provider
