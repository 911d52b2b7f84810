// Turns cut short in the chat, end to end: the built chat in tmux against the fake Bedrock runtime, which refuses
// (as the Converse API does) any request whose roles do not alternate or whose tool uses and results do not pair.
// After a throttled request, an Esc, a prompt queued during a tool call, or Ctrl-C and resume, the next prompt is
// answered, and its request holds the earlier prompt and the new one in one user message.
#include <filesystem>

#include "e2e/chat_terminal.h"
#include "platform/strings.h"

namespace skarnolith {
namespace {

using platform::Json;

// The chat terminal with every request the fake runtime saw recorded, and shell lines that run in the same terminal
// after the program ends.
class ChatRequests : public testing::ChatTerminal {
 protected:
  std::string record = home.Join("requests.jsonl");

  void StartRecorded(const Json& answers, const std::string& then = "") { Start(answers, "", record, then); }

  // The requests the fake runtime saw, oldest first.
  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (const auto& line : platform::Split(testing::ReadFileOrEmpty(record), "\n")) {
      if (!line.empty()) out.push_back(platform::ParseJSON(line).value_or(Json()));
    }
    return out;
  }
};

constexpr const char* kInterrupted = "■ Conversation interrupted - tell the model what to do differently.";

Json TextAnswer(const std::string& text) {
  return Json{{"operation", "converse-stream"}, {"content", Json::array({Json{{"text", text}}})}};
}
// Streams "Partial answer" and then nothing more, the connection kept open.
Json HangingAnswer() {
  return Json{{"operation", "converse-stream"},
              {"content", Json::array({Json{{"text", "Partial answer"}, {"chunks", Json::array({"Partial ", "answer", " never"})}}})},
              {"hang_after", 3}};
}
Json ToolAnswer(const std::string& id, const std::string& cmd) {
  Json input = {{"cmd", cmd}, {"reason", "wait " + id}, {"yield_time_ms", 30000}};
  return Json{{"operation", "converse-stream"},
              {"content", Json::array({Json{{"tool_use", {{"id", id}, {"name", "exec_command"}, {"input", input}}}}})},
              {"stop_reason", "tool_use"}};
}
Json Text(const std::string& t) { return Json{{"text", t}}; }

// The last request's messages, after checking that the fake runtime accepted every request but the ones expected
// to be refused (none here).
Json LastMessages(const std::vector<Json>& requests) {
  for (const Json& r : requests) EXPECT_EQ(r["validation_error"], "") << r["body"]["messages"].dump();
  return requests.empty() ? Json() : requests.back()["body"]["messages"];
}

TEST_F(ChatRequests, AThrottledRequestThenANewPromptIsAnswered) {
  Json throttled = {{"operation", "converse-stream"},
                    {"status", 429},
                    {"error_type", "ThrottlingException"},
                    {"headers", {{"Retry-After", "0"}}},
                    {"error_body", {{"message", "Too many requests, please wait before trying your request again."}}}};
  StartRecorded(Json::array({throttled, throttled, throttled, TextAnswer("Answered after the throttling.")}));
  Enter("First question");
  std::string screen =
      WaitFor("Bedrock ConverseStream failed: HTTP 429 ThrottlingException: Too many requests, please wait");
  EXPECT_EQ(screen.find("{\"message\""), std::string::npos) << "the raw body is not shown:\n" << screen;
  Enter("Second question");
  WaitFor("Answered after the throttling.");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u) << "three attempts, then the new prompt";
  EXPECT_EQ(LastMessages(requests),
            Json::array({Json{{"role", "user"}, {"content", Json::array({Text("First question"), Text("Second question")})}}}));
}

TEST_F(ChatRequests, EscWithTextStopsTheAnswerAndSendsTheText) {
  StartRecorded(Json::array({HangingAnswer(), TextAnswer("Answer to the second question.")}));
  Enter("First question");
  WaitFor("Partial answer");
  Type("Second question");
  Press("Escape");
  std::string screen = WaitFor("Answer to the second question.");
  EXPECT_NE(screen.find(kInterrupted), std::string::npos) << screen;

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(LastMessages(requests),
            Json::array({Json{{"role", "user"}, {"content", Json::array({Text("First question"), Text("Second question")})}}}));
}

TEST_F(ChatRequests, APromptQueuedDuringAToolCallIsAnsweredNext) {
  // The first tool runs until the test lets it go; the second is stopped by the queued prompt.
  StartRecorded(Json::array({ToolAnswer("t1", "while [ ! -e go ]; do sleep 0.05; done; echo went"),
                            ToolAnswer("t2", "sleep 30"), TextAnswer("Answer to the queued prompt.")}));
  Enter("Run the slow command");
  WaitFor("wait t1");
  Enter("Queued question");
  WaitFor("Queued: Queued question");
  work.Write("go", "");
  std::string screen = WaitFor("Answer to the queued prompt.");
  EXPECT_NE(screen.find(kInterrupted), std::string::npos) << screen;

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  Json messages = LastMessages(requests);
  ASSERT_EQ(messages.size(), 5u) << messages.dump();
  Json last = messages[4]["content"];
  ASSERT_EQ(last.size(), 2u) << last.dump();
  EXPECT_EQ(last[0]["toolResult"]["toolUseId"], "t2");
  EXPECT_EQ(last[1], Text("Queued question"));
}

TEST_F(ChatRequests, CtrlCMidAnswerThenResumeAndANewPromptIsAnswered) {
  // After the chat ends, the same terminal resumes the one saved session.
  StartRecorded(Json::array({HangingAnswer(), TextAnswer("Answered after resume.")}),
                "for f in \"$HOME\"/.skarnolith/sessions/*.json; do id=$(basename \"$f\" .json); done\n"
                "\"$SKARNOLITH_BIN\" resume \"$id\"");
  Enter("First question");
  WaitFor("Partial answer");
  Enter("Queued question");  // waits for the answer, which never ends
  WaitFor("Queued: Queued question");
  Press("C-c");

  std::string screen = WaitFor("resumed session");
  size_t partial = screen.find("Partial answer");
  size_t interrupted = screen.find(kInterrupted);
  ASSERT_NE(partial, std::string::npos) << screen;
  ASSERT_NE(interrupted, std::string::npos) << "the cut-off answer is marked as Esc marks it:\n" << screen;
  EXPECT_LT(partial, interrupted) << screen;
  EXPECT_EQ(screen.find("Queued:"), std::string::npos) << "a prompt never sent is not shown as queued:\n" << screen;
  EXPECT_NE(screen.find("Not sent: Queued question"), std::string::npos) << screen;
  // Its text stays in the history for Up.
  Press("Up");
  WaitFor("›  Queued question");
  Press("Down");  // back to the empty draft
  WaitFor("›  Queued question", false);
  Type("Second question");
  WaitFor("›  Second question");
  Press("Enter");
  WaitFor("Answered after resume.");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(LastMessages(requests),
            Json::array({Json{{"role", "user"}, {"content", Json::array({Text("First question"), Text("Second question")})}}}));
}

}  // namespace
}  // namespace skarnolith
