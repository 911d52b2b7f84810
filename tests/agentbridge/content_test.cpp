// The conversions between conversation messages and the loop's contents keep every shape: text, tool uses, tool
// results in every form a reader accepts, reasoning with its signature and redacted bytes.
#include <gtest/gtest.h>

#include "agentbridge/bridge_fixture.h"
#include "agentbridge/content.h"
#include "provider/messages.h"

namespace skarnolith::agentbridge {
namespace {

// Each row goes through MessageToContent and back through ContentToMessage, and the result must
// equal `out`. Normalising can change a role (`model` becomes `assistant`, `system` becomes
// `user`), drop blocks that hold nothing usable, and wrap a tool result that is no JSON object:
// `[1,2]` becomes `{"result":[1,2]}`. A result object with `"ok":false` turns the status to
// `error`, even where the input said `success`.
TEST(ContentTest, MessagesComeBackInTheirNormalisedShape) {
  struct Case {
    const char* in;
    const char* out;  // "" when the message converts to nothing
  } cases[] = {
      {R"({"role":"user","content":[{"text":"hi"}]})", R"({"role":"user","content":[{"text":"hi"}]})"},
      {R"({"role":"model","content":[{"text":"a"},"junk",{"other":1},{"text":""}]})",
       R"({"role":"assistant","content":[{"text":"a"}]})"},
      {R"({"role":"system","content":[{"text":"s"}]})", R"({"role":"user","content":[{"text":"s"}]})"},
      {R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"t","name":"n","input":{"k":[1]}}}]})",
       R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"t","name":"n","input":{"k":[1]}}}]})"},
      {R"({"role":"assistant","content":[{"toolUse":{"toolUseId":7,"input":"x"}}]})",
       R"({"role":"assistant","content":[{"toolUse":{"toolUseId":"","name":"","input":null}}]})"},
      // Tool results: json object, json of another kind, text holding JSON, plain text, nothing usable.
      {R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{"ok":false,"error":"e"}}]}}]})",
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"error","content":[{"json":{"ok":false,"error":"e"}}]}}]})"},
      {R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","content":[{"json":[1,2]}]}}]})",
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{"result":[1,2]}}]}}]})"},
      {R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","content":[{"text":"{\"ok\":true}"}]}}]})",
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{"ok":true}}]}}]})"},
      {R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","content":[{"text":"plain"}]}}]})",
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{"text":"plain"}}]}}]})"},
      {R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","content":[]}}]})",
       R"({"role":"user","content":[{"toolResult":{"toolUseId":"t","status":"success","content":[{"json":{}}]}}]})"},
      // Reasoning: text with signature, redacted bytes from numbers and number texts, nothing at all.
      {R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"why","signature":"c2ln"}}}]})",
       R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"why","signature":"c2ln"}}}]})"},
      {R"({"role":"assistant","content":[{"reasoningContent":{"redactedContentBytes":[1,"2",255,"x"]}}]})",
       R"({"role":"assistant","content":[{"reasoningContent":{"redactedContentBytes":[1,2,255]}}]})"},
      {R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"","signature":"s"},"redactedContentBytes":[0]}}]})",
       R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"","signature":"s"},"redactedContentBytes":[0]}}]})"},
      {R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":""},"redactedContentBytes":[]}}]})", ""},
      {R"({"role":"user","content":"not a list"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The conversion back yields an empty optional when no usable part is left, as with blank
    // reasoning that has neither signature nor bytes, or with content that is no list.
    auto back = ContentToMessage(MessageToContent(J(c.in)));
    // A message is recognised as normalised exactly when the conversions leave it unchanged.
    EXPECT_EQ(IsNormalMessage(J(c.in)), back.has_value() && *back == J(c.in));
    // This holds for every row, whatever shape went in: a message that comes out of the
    // conversions must itself pass IsNormalMessage.
    if (back) {
      EXPECT_TRUE(IsNormalMessage(*back));
    }
    // The streamed `*back` is evaluated only when the expectation fails, and then the optional
    // does hold a message, so an empty one is not dereferenced here.
    if (std::string_view(c.out).empty()) {
      EXPECT_FALSE(back.has_value()) << *back;
      continue;
    }
    // Has to be an ASSERT, because the lines below dereference `back`.
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, J(c.out));
    // Normalised messages are a fixed point.
    EXPECT_EQ(ContentToMessage(MessageToContent(*back)), back);
  }
}

// Ties ToolUsesAnswered to provider::RepairToolResults: the first must be true exactly when the
// second would change nothing. The rows fix the edge cases: a tool use with an empty id needs no
// answer, a following assistant message does not count as one, and a message with the role `model`
// is not looked at for tool uses.
TEST(ContentTest, ToolUsesAnsweredMeansNothingToRepair) {
  struct Case {
    const char* messages;
    bool answered;
  } cases[] = {
      {R"([])", true},
      {R"([{"role":"assistant","content":[{"text":"no tools"}]}])", true},
      {R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"a"}},{"toolUse":{"toolUseId":""}}]},
           {"role":"user","content":[{"toolResult":{"toolUseId":"a"}}]}])", true},
      {R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"a"}},{"toolUse":{"toolUseId":"b"}}]},
           {"role":"user","content":[{"toolResult":{"toolUseId":"a"}}]}])", false},
      {R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"a"}}]}])", false},
      {R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"a"}}]},{"role":"assistant","content":[]}])", false},
      {R"([{"role":"model","content":[{"toolUse":{"toolUseId":"a"}}]}])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    Json m = J(c.messages);
    EXPECT_EQ(ToolUsesAnswered(m), c.answered);
    // The repaired list is compared with its own input, so a repair that merely rewrote an
    // answered conversation would fail here too.
    EXPECT_EQ(provider::RepairToolResults(m) == m, c.answered);
  }
}

// A block that holds both `text` and `toolUse` yields just the text part, so the call with the id
// `ignored` never appears and three blocks give three parts. Redacted bytes are kept as base64
// inside a part: 104 and 105 are the letters `hi`, which encode to `aGk=`.
TEST(ContentTest, PartsOfAMessage) {
  Content c = MessageToContent(J(R"({"role":"assistant","content":[
      {"text":"t","toolUse":{"toolUseId":"ignored"}},
      {"reasoningContent":{"reasoningText":{"text":"r","signature":"sig"},"redactedContentBytes":[104,105]}},
      {"toolUse":{"toolUseId":"id","name":"n","input":{"a":1}}}]})"));
  EXPECT_EQ(c.Role, kRoleModel);
  // Stops the test on a wrong count, since the parts are indexed next.
  ASSERT_EQ(c.Parts.size(), 3u);
  EXPECT_EQ(c.Parts[0], Part::MakeText("t"));
  EXPECT_EQ(c.Parts[1], Part::MakeReasoning("r", "sig", "aGk="));
  EXPECT_EQ(c.Parts[2], Part::MakeCall("id", "n", J(R"({"a":1})")));
}

// Covers the three ways a tool's text becomes an object. A JSON object is taken as it is, JSON of
// another kind goes under `result`, and text that does not parse goes under `text` unchanged.
TEST(ContentTest, ResultObjectOfAToolText) {
  EXPECT_EQ(ResultObject(R"({"ok":true,"n":1})"), J(R"({"ok":true,"n":1})"));
  EXPECT_EQ(ResultObject("[1]"), J(R"({"result":[1]})"));
  EXPECT_EQ(ResultObject("\"s\""), J(R"({"result":"s"})"));
  EXPECT_EQ(ResultObject("not json {"), J(R"({"text":"not json {"})"));
}

}  // namespace
}  // namespace skarnolith::agentbridge
