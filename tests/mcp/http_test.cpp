// The MCP client over streamable HTTP against a small server of our own (tests/fixtures/mcp_http_server.py, on
// 127.0.0.1): the session and protocol headers, answers in the body and on event streams, the server's own requests,
// a stream taken up again after it closed, the notice stream, cancellation, and a session the server ended.
#include <gtest/gtest.h>

#include <thread>

#include "mcp/hub.h"
#include "platform/strings.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::mcp {
namespace {

using testing::FixtureProcess;

// Each test has a server process and a log file of its own, so counts taken from the log are
// exact. The tests look at both sides: what the hub returns, and what the server wrote down about
// the requests it received.
class HttpTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from dir, so dir must stay declared before it.
  std::string log = dir.Join("received.jsonl");
  std::unique_ptr<FixtureProcess> server;
  Context ctx = Context::Background();

  void SetUp() override {
    auto p = FixtureProcess::Start({"python3", testing::SourceDir() + "/tests/fixtures/mcp_http_server.py", "--log", log});
    ASSERT_TRUE(p) << p.error().message();
    server = std::move(*p);
  }

  // Makes a hub with this server under the name "h", hence the prefix mcp__h__ on tool names. The
  // timeout is in seconds; without one the hub's own default applies.
  std::unique_ptr<Hub> Start(std::optional<int64_t> toolTimeout = std::nullopt) {
    model::McpServerConfig cfg;
    cfg.Url = server->URL() + "/mcp";
    cfg.StartupTimeoutSec = 20;
    cfg.ToolTimeoutSec = toolTimeout;
    return std::make_unique<Hub>(std::map<std::string, model::McpServerConfig>{{"h", cfg}}, HubOptions{});
  }

  // What the server saw, in order: {"http": method, "session", "protocol", "accept", "last_event_id", "message"}.
  std::vector<Json> Seen() {
    std::vector<Json> out;
    // Reads the whole log again on each call. Pieces that do not parse are passed over, such as
    // the empty one after the last newline or a line still being written, so a polling loop finds
    // them the next time.
    for (const auto& line : platform::Split(testing::ReadFileOrEmpty(log), "\n")) {
      if (auto j = platform::ParseJSON(line)) out.push_back(*j);
    }
    return out;
  }

  // Entries without a message are left out, and so are the client's answers to the server, which
  // have no method.
  std::vector<Json> Calls(std::string_view method) {
    std::vector<Json> out;
    for (const auto& s : Seen()) {
      if (s.contains("message") && s["message"].value("method", "") == method) out.push_back(s);
    }
    return out;
  }

  // Folds two kinds of failure into one "ERR " text: a call that got no result, and a result in
  // which the tool reports an error.
  std::string Answer(Hub& hub, const std::string& tool, const Json& args = Json::object()) {
    auto result = hub.Call(ctx, ToolRef{"h", tool, false}, args);
    Result<std::string> answer = result ? ToolAnswer(*result) : platform::Fail(result.error());
    return answer ? *answer : "ERR " + answer.error().message();
  }
};

TEST_F(HttpTest, ASessionAnswersInTheBodyAndOnEventStreams) {
  auto hub = Start();
  auto tools = hub->Tools(ctx);
  ASSERT_EQ(tools.size(), 7u) << hub->Servers()[0].Detail;
  EXPECT_EQ(tools[0].first, "mcp__h__echo");
  EXPECT_TRUE(tools[0].second.ReadOnly);
  EXPECT_EQ(hub->Servers()[0].Detail, "http-fixture 0.2");

  struct Case {
    std::string tool;
    Json args;
    std::string answer;
  };
  // "fail" is an error reported by the tool, so its text stands alone. "nosuch" is a JSON-RPC
  // error, so the message also names the server, the tool and the code.
  std::vector<Case> cases = {
      {"echo", Json{{"message", "hi"}}, R"({"ok":true,"output":"echo: hi","structured_content":{"echoed":{"message":"hi"}}})"},
      {"stream", Json::object(), R"({"ok":true,"output":"streamed"})"},
      {"resume", Json::object(), R"({"ok":true,"output":"resumed"})"},
      {"fail", Json::object(), "ERR the disk is full"},
      {"nosuch", Json::object(), "ERR MCP server `h`: tool nosuch: -32602: Unknown tool: nosuch"},
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(*hub, c.tool, c.args), c.answer) << c.tool;

  auto seen = Seen();
  ASSERT_FALSE(seen.empty());
  // The handshake opens the session; everything after it names the session and the protocol version.
  auto init = Calls("initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_TRUE(init[0]["session"].is_null());
  EXPECT_EQ(init[0]["accept"], "application/json, text/event-stream");
  std::string session;
  for (const auto& s : seen) {
    if (s.contains("message") && s["message"].value("method", "") == "initialize") continue;
    // The first entry after the handshake supplies the session id that the later ones are compared
    // with.
    if (session.empty()) session = s["session"].get<std::string>();
    EXPECT_EQ(s["session"], session) << s;
    EXPECT_EQ(s["protocol"], std::string(kProtocolVersion)) << s;
  }
  // The server's ping on the stream got its answer.
  bool pinged = false;
  for (const auto& s : seen) {
    // An answer to the server carries the id of the server's request; a ping is answered with an
    // empty object.
    if (s.contains("message") && s["message"].value("id", Json()) == "srv-1") {
      pinged = s["message"]["result"] == Json::object();
    }
  }
  EXPECT_TRUE(pinged);
  // The stream that closed before the answer was taken up again where it stopped.
  bool resumed = false;
  // The GET names the last event the client received, r-1, so the server can go on from there.
  for (const auto& s : seen) resumed = resumed || (s["http"] == "GET" && s["last_event_id"] == "r-1");
  EXPECT_TRUE(resumed);

  // Destroying the hub ends the session with a DELETE, which must be the last thing the server
  // sees. The log is therefore read after the reset.
  hub.reset();
  auto last = Seen().back();
  EXPECT_EQ(last["http"], "DELETE");
  EXPECT_EQ(last["session"], session);
}

TEST_F(HttpTest, AChangedToolListArrivesOnTheNoticeStream) {
  auto hub = Start();
  ASSERT_EQ(hub->Tools(ctx).size(), 7u);
  EXPECT_EQ(Answer(*hub, "change"), R"({"ok":true,"output":"changed"})");
  // The notice travels on its own stream; it is there within moments.
  size_t listed = 0;
  // Waits at most 200 * 50 ms = 10 s for the eighth tool and stops as soon as it is listed.
  for (int i = 0; i < 200 && listed != 8; ++i) {
    listed = hub->Tools(ctx).size();
    if (listed != 8) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(listed, 8u);
  EXPECT_TRUE(hub->Find(ctx, "mcp__h__added"));
}

TEST_F(HttpTest, ASilentCallIsCancelledAtItsTimeoutAndOnTheContext) {
  // The one-second timeout applies to both calls of "slow" below.
  auto hub = Start(1);
  ASSERT_EQ(hub->Tools(ctx).size(), 7u);
  EXPECT_EQ(Answer(*hub, "slow"), "ERR MCP server `h`: tool slow: no answer within 1s");

  auto turn = Context::WithCancel(ctx);
  // Waits for the second tools/call in the log, the first being the one that timed out, so that
  // the cancellation hits a request already under way. The loop has to notice it within the call's
  // own timeout of 1 s, or the error would be the timeout's instead.
  std::jthread esc([&] {
    for (int i = 0; i < 200 && Calls("tools/call").size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    turn.Cancel();
  });
  auto cancelled = hub->Call(turn, ToolRef{"h", "slow", true}, Json::object());
  esc.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "MCP server `h`: tool slow: context canceled");

  // The hub's call may return before the server has logged the notice, so the log is polled.
  for (int i = 0; i < 200 && Calls("notifications/cancelled").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto notes = Calls("notifications/cancelled");
  auto calls = Calls("tools/call");
  ASSERT_EQ(notes.size(), 2u);
  ASSERT_EQ(calls.size(), 2u);
  // Each notice must name the request it gives up: the first the timed-out call, the second the
  // one cancelled through the context.
  EXPECT_EQ(notes[0]["message"]["params"]["requestId"], calls[0]["message"]["id"]);
  EXPECT_EQ(notes[1]["message"]["params"]["requestId"], calls[1]["message"]["id"]);
  EXPECT_EQ(notes[1]["message"]["params"]["reason"], "context canceled");
}

TEST_F(HttpTest, ASessionTheServerEndedIsOpenedAgainOnce) {
  auto hub = Start();
  ASSERT_EQ(hub->Tools(ctx).size(), 7u);
  EXPECT_EQ(Answer(*hub, "end"), R"({"ok":true,"output":"ended"})");
  // The call that runs into the ended session fails and is not repeated by itself; the next one
  // opens a new session and succeeds.
  EXPECT_EQ(Answer(*hub, "echo", Json{{"message", "a"}}), "ERR MCP server `h`: tool echo: the server ended the session");
  EXPECT_EQ(Answer(*hub, "echo", Json{{"message", "b"}}), R"({"ok":true,"output":"echo: b","structured_content":{"echoed":{"message":"b"}}})");
  // One handshake from the start and one from opening the session again.
  EXPECT_EQ(Calls("initialize").size(), 2u);
  // The first reopening happens without a notice to the user.
  EXPECT_TRUE(hub->TakeNotices().empty());

  // The session ends a second time, and now the server is given up: its tools disappear, a notice
  // says so, and the number of handshakes stays at two.
  EXPECT_EQ(Answer(*hub, "end"), R"({"ok":true,"output":"ended"})");
  EXPECT_TRUE(Answer(*hub, "echo", Json{{"message", "c"}}).starts_with("ERR "));
  EXPECT_TRUE(hub->Tools(ctx).empty());
  EXPECT_EQ(hub->TakeNotices(), std::vector<std::string>{"MCP server `h` ended its session again and is disabled for this session."});
  EXPECT_EQ(Calls("initialize").size(), 2u);
}

}  // namespace
}  // namespace skarnolith::mcp
