// The request builder: histories that failed, cancelled and queued turns leave behind, and malformed ones, become
// messages the service accepts; a valid history goes out as it is.
#include "provider/request_messages.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/strings.h"

#include "provider/converse_body.h"

namespace skarnolith::provider {
namespace {

// A literal that fails to parse is recorded as a test failure together with its text. The null
// value returned then lets the test run on instead of dereferencing an empty result.
Json J(std::string_view text) {
  auto j = platform::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

Json Text(const std::string& t) { return Json{{"text", t}}; }
// The name and the empty input are the same for each use, so a test tells tool uses apart by id
// alone.
Json Use(const std::string& id) { return Json{{"toolUse", {{"toolUseId", id}, {"name", "read_file"}, {"input", Json::object()}}}}; }
// The id is also put inside the payload, so the results of two uses differ in their written text
// too and a result quoted under the wrong id shows up in a comparison.
Json Result(const std::string& id) { return ToolResultBlock(id, Json{{"ok", true}, {"id", id}}); }
// The block expected wherever the builder has to answer a tool use for which the history holds no
// result.
Json Interrupted(const std::string& id) { return ToolResultBlock(id, Json{{"ok", false}, {"error", kInterruptedToolResult}}); }
// The signature is derived from the text, "r1" giving "sig-r1", so a merge that paired a text with
// another block's signature would fail the comparison.
Json Reasoning(const std::string& t) {
  return Json{{"reasoningContent", {{"reasoningText", {{"text", t}, {"signature", "sig-" + t}}}}}};
}
Json User(Json blocks) { return Json{{"role", "user"}, {"content", std::move(blocks)}}; }
Json Assistant(Json blocks) { return Json{{"role", "assistant"}, {"content", std::move(blocks)}}; }
// Pushing the items one by one gives an array even for a single item, whereas a braced list handed
// to Json can become an object, as it does in Text.
Json A(std::initializer_list<Json> items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

// The rules the service checks (those of tests/fixtures/fake_bedrock.py); the first one broken, or "".
std::string Broken(const Json& messages) {
  // An empty list counts as broken, so callers have to deal with an empty request before they ask.
  if (!messages.is_array() || messages.empty()) return "no messages";
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    // Exactly two members are allowed, so a message that carries anything beside its role and
    // content is refused.
    if (!m.is_object() || m.size() != 2 || (m["role"] != "user" && m["role"] != "assistant")) return "bad message";
    if (!m["content"].is_array() || m["content"].empty()) return "empty message";
    for (const Json& b : m["content"]) {
      // One member per block: a block that mixes two kinds, or has an extra key beside its text,
      // is refused.
      if (!b.is_object() || b.size() != 1) return "bad block";
      if (b.contains("text") && platform::TrimSpace(b["text"].get<std::string>()).empty()) return "blank text";
      if (b.contains("toolUse") && m["role"] != "assistant") return "tool use from the user";
      if (b.contains("toolResult") && m["role"] != "user") return "tool result from the assistant";
      if (b.contains("reasoningContent") && m["role"] != "assistant") return "reasoning from the user";
    }
    // Together with the next check this fixes the layout: user messages sit at even positions and
    // assistant messages at odd ones.
    if (i == 0 && m["role"] != "user") return "starts with the assistant";
    if (i > 0 && m["role"] == messages[i - 1]["role"]) return "roles do not alternate";
  }
  // The second pass compares neighbours. It can do so because the first one has established that
  // each message has a role and a non-empty content array, and that an assistant message is
  // followed by a user message or by nothing.
  for (size_t i = 0; i < messages.size(); ++i) {
    const Json& content = messages[i]["content"];
    if (messages[i]["role"] == "assistant") {
      std::vector<std::string> uses;
      for (const Json& b : content) {
        if (b.contains("toolUse")) uses.push_back(b["toolUse"]["toolUseId"]);
      }
      // The two sides differ only when reasoning occurs but the first block is something else. For
      // [text, reasoning] that is false against true, an error; for [reasoning, text] both are
      // true, and without reasoning both are false.
      if (content.front().contains("reasoningContent") != std::any_of(content.begin(), content.end(), [](const Json& b) {
            return b.contains("reasoningContent");
          })) {
        return "reasoning not first";
      }
      // This also catches a message of reasoning alone, whose last block is reasoning as well.
      if (content.back().contains("reasoningContent")) return "ends with reasoning";
      if (uses.empty()) continue;
      // Has to come before the loop below, which reads the message at i + 1.
      if (i + 1 >= messages.size()) return "unanswered tool use at the end";
      for (const std::string& id : uses) {
        bool found = false;
        // One matching result is enough here. Surplus results are caught from the user's side,
        // where each match is used up.
        for (const Json& b : messages[i + 1]["content"]) found = found || (b.contains("toolResult") && b["toolResult"]["toolUseId"] == id);
        if (!found) return "unanswered tool use " + id;
      }
    } else {
      // The tool uses this message may answer are those of the message directly before it. For the
      // first message the list stays empty, so a result at the very start answers nothing.
      std::vector<std::string> uses;
      if (i > 0) {
        for (const Json& b : messages[i - 1]["content"]) {
          if (b.contains("toolUse")) uses.push_back(b["toolUse"]["toolUseId"]);
        }
      }
      bool texts = false;
      for (const Json& b : content) {
        if (!b.contains("toolResult")) {
          // Any block other than a tool result sets the flag, so all results have to stand before
          // the rest of the message.
          texts = true;
          continue;
        }
        if (texts) return "tool result after text";
        auto at = std::find(uses.begin(), uses.end(), b["toolResult"]["toolUseId"].get<std::string>());
        if (at == uses.end()) return "tool result answers nothing";
        // With one use t1 and two results for t1, the first result removes the id and the second
        // finds the list empty, which is reported as answering nothing.
        uses.erase(at);  // answered once
      }
    }
  }
  return "";
}

// One row of the table: a stored history and the exact messages it has to become, block order
// included.
struct Case {
  const char* name;
  Json history;
  Json want;
};

TEST(RequestMessagesTest, BadHistoriesBecomeValidRequests) {
  // A result that cannot be sent as one becomes a text: the fixed lead followed by the written
  // form of the inner toolResult object, without the wrapping block. Building the expected text
  // from the same constant and writer keeps the rows valid when the wording changes.
  const Json quoted9 = Text(kUnmatchedToolResultLead + platform::WriteJSON(Result("t9")["toolResult"]));
  const Json quoted1 = Text(kUnmatchedToolResultLead + platform::WriteJSON(Result("t1")["toolResult"]));
  // The rows go from merging neighbours of one role, through supplying and quoting results, to
  // dropping what is blank or malformed. Dropping can make new neighbours: when the blank answers
  // between "q" and "q2" go, the two user messages around them have to become one.
  const std::vector<Case> cases = {
      {"a failed turn's prompt, then the next prompt",
       A({User(A({Text("First question")})), User(A({Text("Second question")}))}),
       A({User(A({Text("First question"), Text("Second question")}))})},
      {"a turn stopped after its tool results, then the next prompt",
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Result("t1")})), User(A({Text("Please continue")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Result("t1"), Text("Please continue")}))})},
      {"merged user messages hold the tool results first, each group in order",
       A({User(A({Text("q")})), Assistant(A({Use("t1"), Use("t2")})), User(A({Text("typed"), Result("t2")})),
          User(A({Text("more"), Result("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1"), Use("t2")})),
          User(A({Result("t2"), Result("t1"), Text("typed"), Text("more")}))})},
      {"merged assistant messages hold reasoning, then text, then tool uses",
       A({User(A({Text("q")})), Assistant(A({Reasoning("r1"), Text("a")})), Assistant(A({Reasoning("r2"), Use("t1")})),
          User(A({Result("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Reasoning("r1"), Reasoning("r2"), Text("a"), Use("t1")})),
          User(A({Result("t1")}))})},
      {"a tool use cut off by Esc is answered before the next prompt",
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Text("next")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Interrupted("t1"), Text("next")}))})},
      {"a tool use at the end gets a user message with its result",
       A({User(A({Text("q")})), Assistant(A({Text("calling"), Use("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Text("calling"), Use("t1")})), User(A({Interrupted("t1")}))})},
      {"a result that answers no tool use of the message before becomes a quoted text",
       A({User(A({Text("q")})), Assistant(A({Text("x")})), User(A({Result("t9"), Text("hello")}))}),
       A({User(A({Text("q")})), Assistant(A({Text("x")})), User(A({quoted9, Text("hello")}))})},
      {"a second result for one tool use is quoted",
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Result("t1"), Result("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Result("t1"), quoted1}))})},
      {"a result for a tool use two messages back is quoted, the missing one supplied",
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Text("x")})), Assistant(A({Use("t2")})),
          User(A({Result("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Interrupted("t1"), Text("x")})),
          Assistant(A({Use("t2")})), User(A({Interrupted("t2"), quoted1}))})},
      {"a history that starts with the assistant gets a user message first",
       A({Assistant(A({Text("hi")})), User(A({Text("q")}))}),
       A({User(A({Text(kConversationStartText)})), Assistant(A({Text("hi")})), User(A({Text("q")}))})},
      {"results at the very start answer nothing",
       A({User(A({Result("t1")})), Assistant(A({Text("x")})), User(A({Text("q")}))}),
       A({User(A({quoted1})), Assistant(A({Text("x")})), User(A({Text("q")}))})},
      {"blank texts and the messages they empty are left out",
       A({User(A({Text("  ")})), User(A({Text("q")})), Assistant(A({Text("")})), Assistant(A({Text("\n\t")})),
          User(A({Text(" "), Text("q2")}))}),
       A({User(A({Text("q"), Text("q2")}))})},
      {"answers of reasoning alone are left out, so the question is asked again",
       A({User(A({Text("q")})), Assistant(A({Reasoning("r")})), Assistant(A({Reasoning("s")})),
          User(A({Text("goal context")}))}),
       A({User(A({Text("q"), Text("goal context")}))})},
      {"malformed messages and blocks are left out",
       J(R"([7, {"role":"system","content":[{"text":"s"}]}, {"role":"user"}, {"role":"user","content":"x"},
             {"content":[{"text":"no role"}]},
             {"role":"user","content":[5, {}, {"text":3}, {"text":"ok","extra":1},
                                      {"toolUse":{"toolUseId":"u","name":"n","input":{}}},
                                      {"reasoningContent":{"reasoningText":{"text":"r","signature":"s"}}}]},
             {"role":"assistant","content":[{"toolUse":{"name":"no id","input":{}}},{"toolUse":"x"},
                                           {"toolResult":{"toolUseId":"r"}},{"reasoningContent":"x"},{"text":"fine"}]}])"),
       A({User(A({Text("ok")})), Assistant(A({Text("fine")}))})},
      {"a tool use id given twice in one message is sent once",
       A({User(A({Text("q")})), Assistant(A({Use("t1"), Use("t1")})), User(A({Result("t1")}))}),
       A({User(A({Text("q")})), Assistant(A({Use("t1")})), User(A({Result("t1")}))})},
      {"reasoning goes out in Bedrock's form",
       J(R"([{"role":"user","content":[{"text":"q"}]},
             {"role":"assistant","content":[{"text":"t"},
               {"reasoningContent":{"reasoningText":{"text":"r","signature":"s"},"redactedContentBytes":[1,2,3]}},
               {"reasoningContent":{"redactedContentBytes":[255,"x",256,1.9]}}]}])"),
       J(R"([{"role":"user","content":[{"text":"q"}]},
             {"role":"assistant","content":[
               {"reasoningContent":{"reasoningText":{"text":"r","signature":"s"},"redactedContent":"AQID"}},
               {"reasoningContent":{"redactedContent":"/wAB"}},{"text":"t"}]}])")},
      {"a valid history goes out as it is",
       A({User(A({Text("q")})), Assistant(A({Reasoning("r"), Text("a"), Use("t1")})), User(A({Result("t1")})),
          Assistant(A({Text("done")})), User(A({Text("thanks")}))}),
       A({User(A({Text("q")})), Assistant(A({Reasoning("r"), Text("a"), Use("t1")})), User(A({Result("t1")})),
          Assistant(A({Text("done")})), User(A({Text("thanks")}))})},
      {"an empty history stays empty", Json::array(), Json::array()},
  };
  for (const Case& c : cases) {
    Json got = BuildRequestMessages(c.history);
    EXPECT_EQ(got, c.want) << c.name << "\n got: " << got.dump() << "\nwant: " << c.want.dump();
    // The row with the empty history is left out, because Broken reports an empty list as "no
    // messages".
    if (!c.want.empty()) {
      EXPECT_EQ(Broken(got), "") << c.name;
    }
    // Text already in the string has to survive, and what is appended has to equal the written
    // form of the built messages, so the two ways of building cannot drift apart.
    std::string text = "prefix";
    AppendRequestMessages(text, c.history);
    EXPECT_EQ(text, "prefix" + platform::WriteJSON(got)) << c.name;
    // A request is a history the builder leaves as it is (reasoning aside: its wire form is not the stored one).
    if (got.dump().find("redactedContent") == std::string::npos) {
      // A supplied result already answers its use and a quoted one is plain text by now, so a
      // second run has nothing to merge, supply or quote.
      EXPECT_EQ(BuildRequestMessages(got), got) << c.name << ": building again changes it";
    }
  }
}

// Both tool uses at the end lack a result, but only "a" has a recorded one. The added user message
// therefore holds the recorded payload for "a" and the interrupted result for "b", in the order of
// the uses.
TEST(RequestMessagesTest, RecordedResultsFillTheGaps) {
  Json history = A({User(A({Text("q")})), Assistant(A({Use("a"), Use("b")}))});
  RecordedResults recorded = {{"a", J(R"({"ok":true,"out":"x"})")}};
  EXPECT_EQ(BuildRequestMessages(history, &recorded),
            A({User(A({Text("q")})), Assistant(A({Use("a"), Use("b")})),
               User(A({ToolResultBlock("a", J(R"({"ok":true,"out":"x"})")), Interrupted("b")}))}));
}

TEST(RequestMessagesTest, AnyHistoryOfPiecesBecomesAValidRequest) {
  // Histories of random pieces: messages of either role (or malformed) holding any mix of texts (some blank),
  // tool uses, results for ids used anywhere, reasoning; the request is valid every time and keeps every real text.
  std::mt19937 rng(23);
  // Gives 0 to n - 1. The generator's sequence is fixed by the C++ standard and the seed is
  // constant, so each run sees the same histories; a library distribution could draw differently
  // on another platform.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 1000; ++round) {
    Json history = Json::array();
    // The non-blank texts put into messages of a valid role, each of which has to turn up in the
    // request.
    std::vector<std::string> texts;
    // Zero to eight messages, so the empty history is drawn as well.
    int n = pick(9);
    for (int i = 0; i < n; ++i) {
      // About one message in twenty is a bare number or has the role "tool". The text "x" in the
      // latter is not noted in texts, since that message may be dropped.
      if (pick(20) == 0) {
        history.push_back(pick(2) == 0 ? Json(5) : J(R"({"role":"tool","content":[{"text":"x"}]})"));
        continue;
      }
      bool assistant = pick(2) == 0;
      Json blocks = Json::array();
      // Zero to three blocks; with zero the message itself is empty.
      int k = pick(4);
      for (int b = 0; b < k; ++b) {
        // Only four ids exist, t0 to t3, so repeated uses, repeated results and results that match
        // an earlier message come up often.
        std::string id = "t" + std::to_string(pick(4));
        switch (pick(5)) {
          case 0:
            if (pick(3) == 0) {
              blocks.push_back(Text(pick(2) == 0 ? "" : " \n"));
            } else {
              // Round, message and block number make each text unique: block 0 of message 3 in
              // round 12 is "text12.3.0".
              std::string t = "text" + std::to_string(round) + "." + std::to_string(i) + "." + std::to_string(b);
              texts.push_back(t);
              blocks.push_back(Text(t));
            }
            break;
          // The role is drawn independently of the blocks, so tool uses and reasoning also land in
          // user messages and results in assistant ones.
          case 1: blocks.push_back(Use(id)); break;
          case 2: blocks.push_back(Result(id)); break;
          case 3: blocks.push_back(Reasoning("r" + id)); break;
          default: blocks.push_back(pick(2) == 0 ? Json("junk") : Json::object()); break;
        }
      }
      history.push_back(assistant ? Assistant(std::move(blocks)) : User(std::move(blocks)));
    }
    Json request = BuildRequestMessages(history);
    // Nothing to send is acceptable only if no real text went in. Broken would reject the empty
    // list, so the round ends here.
    if (request.empty()) {
      EXPECT_TRUE(texts.empty()) << history.dump();
      continue;
    }
    // Stops at the first broken request and prints the history, which can then be added to the
    // table above as a row.
    ASSERT_EQ(Broken(request), "") << "history: " << history.dump() << "\nrequest: " << request.dump();
    std::string sent = platform::WriteJSON(request);
    std::string appended;
    AppendRequestMessages(appended, history);
    EXPECT_EQ(appended, sent) << history.dump();
    // The quotes around the text ask for a whole string value, so a text joined to another one
    // would count as lost.
    for (const std::string& t : texts) EXPECT_NE(sent.find("\"" + t + "\""), std::string::npos) << t << " lost";
    // No stored redacted bytes are generated, so unlike in the table above this check needs no
    // exception.
    EXPECT_EQ(BuildRequestMessages(request), request) << history.dump();
  }
}

// ConverseBodyText has to give the same bytes as writing out the body that ConverseBody builds.
// Three histories, two modes and two instruction texts make twelve comparisons.
TEST(ConverseBodyTextTest, IsTheBodyWrittenOut) {
  Json tools = J(R"([{"name":"read_file","description":"Read <a> & b","parameters":{"type":"object"}}])");
  // The histories need repair as well as escaping: two prompts in a row, an unanswered tool use, a
  // start with the assistant, and characters such as U+2028 and angle brackets that a JSON writer
  // may escape.
  for (const Json& history :
       {Json::array(), A({User(A({Text("q \u2028 <b>")})), User(A({Text("again")})), Assistant(A({Use("t1")}))}),
        A({Assistant(A({Reasoning("r"), Text("x")}))})}) {
    for (const char* mode : {"Default", "Plan"}) {
      for (std::string_view instructions : {"", "Build with make."}) {
        EXPECT_EQ(ConverseBodyText(history, mode, tools, instructions),
                  platform::WriteJSON(ConverseBody(history, mode, tools, instructions)))
            << history.dump() << " " << instructions;
      }
    }
  }
}

}  // namespace
}  // namespace skarnolith::provider
