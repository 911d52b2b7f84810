// The MCP client against a small server of our own (tests/fixtures/mcp_server.py) for the handshake, paging, the
// tool answers and the faults: a crash, a server that never answers, a changed tool list, a wrong protocol.
#include "mcp/hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/files.h"
#include "platform/strings.h"
#include "support/test_support.h"

namespace skarnolith::mcp {
namespace {

using testing::TempDir;

// The messages the fixture received, in order ({"start": pid} for each start of its process).
std::vector<Json> Received(const std::string& log) {
  std::vector<Json> out;
  for (const auto& line : platform::Split(testing::ReadFileOrEmpty(log), "\n")) {
    if (auto j = platform::ParseJSON(line)) out.push_back(*j);
  }
  return out;
}

std::vector<Json> WithMethod(const std::vector<Json>& messages, std::string_view method) {
  std::vector<Json> out;
  for (const auto& m : messages) {
    if (m.is_object() && platform::JsonString(m, "method") == method) out.push_back(m);
  }
  return out;
}

size_t Starts(const std::string& log) {
  auto all = Received(log);
  return static_cast<size_t>(std::count_if(all.begin(), all.end(), [](const Json& m) { return m.contains("start"); }));
}

std::vector<std::string> Names(const std::vector<std::pair<std::string, ToolInfo>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.first);
  return out;
}

class HubTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string log = dir.Join("received.jsonl");
  Context ctx = Context::Background();

  model::McpServerConfig Fixture(std::vector<std::string> extra = {}) {
    model::McpServerConfig c;
    c.Command = "python3";
    c.Args = {testing::SourceDir() + "/tests/fixtures/mcp_server.py", "--log", log};
    c.Args.insert(c.Args.end(), extra.begin(), extra.end());
    c.StartupTimeoutSec = 20;
    return c;
  }

  std::unique_ptr<Hub> Start(std::map<std::string, model::McpServerConfig> servers) {
    HubOptions o;
    o.Env = testing::MergedEnv({});
    o.Dir = dir.path();
    return std::make_unique<Hub>(servers, std::move(o));
  }
};

TEST_F(HubTest, HandshakePagesAndAnswers) {
  auto hub = Start({{"fx", Fixture({"--noise"})}});
  auto tools = hub->Tools(ctx);
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"mcp__fx__echo", "mcp__fx__write", "mcp__fx__fail", "mcp__fx__slow",
                                                   "mcp__fx__crash", "mcp__fx__change"}));
  EXPECT_TRUE(tools[0].second.ReadOnly);
  EXPECT_FALSE(tools[1].second.ReadOnly);
  EXPECT_FALSE(tools[2].second.ReadOnly);  // no annotations: not read-only
  EXPECT_EQ(tools[0].second.InputSchema["required"], Json::array({"message"}));

  auto received = Received(log);
  auto init = WithMethod(received, "initialize");
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0]["params"]["protocolVersion"], std::string(kProtocolVersion));
  ASSERT_EQ(WithMethod(received, "notifications/initialized").size(), 1u);
  auto pages = WithMethod(received, "tools/list");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[1]["params"]["cursor"], "2");
  EXPECT_EQ(pages[2]["params"]["cursor"], "4");

  struct Case {
    std::string tool;
    Json args;
    std::string answer;  // the tool answer, or the error text after "ERR "
  };
  std::vector<Case> cases = {
      {"echo", Json{{"message", "hi <b>"}},
       R"({"ok":true,"output":"echo: hi \u003cb\u003e","structured_content":{"echoed":{"message":"hi \u003cb\u003e"}}})"},
      {"write", Json{{"text", "x"}}, R"({"ok":true,"output":"wrote x"})"},
      {"fail", Json::object(), "ERR the disk is full"},
      {"nosuch", Json::object(), "ERR MCP server `fx`: tool nosuch: -32602: Unknown tool: nosuch"},
  };
  for (const auto& c : cases) {
    auto result = hub->Call(ctx, ToolRef{"fx", c.tool, false}, c.args);
    Result<std::string> answer = result ? ToolAnswer(*result) : platform::Fail(result.error());
    std::string got = answer ? *answer : "ERR " + answer.error().message();
    EXPECT_EQ(got, c.answer) << c.tool;
  }
  auto found = hub->Find(ctx, "mcp__fx__write");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Tool, "write");
  EXPECT_FALSE(hub->Find(ctx, "mcp__fx__nosuch"));
}

TEST_F(HubTest, ASilentServerIsCancelledAtItsTimeoutAndOnTheContext) {
  auto cfg = Fixture();
  cfg.ToolTimeoutSec = 1;
  auto hub = Start({{"fx", cfg}});
  ASSERT_EQ(hub->Tools(ctx).size(), 6u);

  auto timed = hub->Call(ctx, ToolRef{"fx", "slow", true}, Json::object());
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "MCP server `fx`: tool slow: no answer within 1s");

  // Esc: the turn's context ends while the call waits.
  auto turn = Context::WithCancel(ctx);
  std::thread esc([&] {
    for (int i = 0; i < 200 && WithMethod(Received(log), "tools/call").size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    turn.Cancel();
  });
  cfg.ToolTimeoutSec = 60;
  auto hub2 = Start({{"fx2", cfg}});
  ASSERT_EQ(hub2->Tools(ctx).size(), 6u);
  auto cancelled = hub2->Call(turn, ToolRef{"fx2", "slow", true}, Json::object());
  esc.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "MCP server `fx2`: tool slow: context canceled");

  // The servers log the notices as they read them.
  for (int i = 0; i < 200 && WithMethod(Received(log), "notifications/cancelled").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto notes = WithMethod(Received(log), "notifications/cancelled");
  auto calls = WithMethod(Received(log), "tools/call");
  ASSERT_EQ(notes.size(), 2u);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(notes[0]["params"]["requestId"], calls[0]["id"]);
  EXPECT_EQ(notes[1]["params"]["requestId"], calls[1]["id"]);
  EXPECT_EQ(notes[1]["params"]["reason"], "context canceled");
}

TEST_F(HubTest, ACrashedServerRestartsOnceThenIsDisabled) {
  auto hub = Start({{"fx", Fixture()}});
  ASSERT_EQ(hub->Tools(ctx).size(), 6u);
  auto crash = hub->Call(ctx, ToolRef{"fx", "crash", true}, Json::object());
  ASSERT_FALSE(crash);
  EXPECT_EQ(crash.error().message(), "MCP server `fx`: tool crash: the server exited");

  // The next use starts it again, quietly.
  EXPECT_EQ(hub->Tools(ctx).size(), 6u);
  EXPECT_EQ(Starts(log), 2u);
  EXPECT_TRUE(hub->TakeNotices().empty());
  auto echo = hub->Call(ctx, ToolRef{"fx", "echo", true}, Json{{"message", "again"}});
  ASSERT_TRUE(echo) << echo.error().message();

  ASSERT_FALSE(hub->Call(ctx, ToolRef{"fx", "crash", true}, Json::object()));
  EXPECT_TRUE(hub->Tools(ctx).empty());
  EXPECT_EQ(hub->TakeNotices(), std::vector<std::string>{"MCP server `fx` exited again and is disabled for this session."});
  EXPECT_TRUE(hub->TakeNotices().empty());
  auto after = hub->Call(ctx, ToolRef{"fx", "echo", true}, Json{{"message", "x"}});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "MCP server `fx` is not available (disabled: exited twice)");
  EXPECT_EQ(Starts(log), 2u);
  EXPECT_EQ(hub->Servers()[0].State, "disabled");
}

TEST_F(HubTest, AChangedToolListIsReadAgain) {
  auto hub = Start({{"fx", Fixture()}});
  ASSERT_EQ(hub->Tools(ctx).size(), 6u);
  ASSERT_TRUE(hub->Call(ctx, ToolRef{"fx", "change", true}, Json::object()));
  auto tools = hub->Tools(ctx);
  ASSERT_EQ(tools.size(), 7u);
  EXPECT_EQ(tools.back().first, "mcp__fx__added");
  EXPECT_TRUE(hub->Find(ctx, "mcp__fx__added"));
}

TEST_F(HubTest, ServersThatCannotServe) {
  model::McpServerConfig off = Fixture();
  off.Enabled = false;
  model::McpServerConfig remote;
  remote.Url = "http://me:pw-s3cret@127.0.0.1:9/mcp?token=t-s3cret";
  model::McpServerConfig missing;
  missing.Command = dir.Join("no-such-server");
  std::string oldLog = log;
  auto hub = Start({{"a-off", off},
                    {"b-remote", remote},
                    {"c-missing", missing},
                    {"d-old", Fixture({"--version", "2023-01-01"})}});
  EXPECT_TRUE(hub->Tools(ctx).empty());
  auto views = hub->Servers();
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].State, "disabled");
  EXPECT_EQ(views[1].State, "failed");
  EXPECT_TRUE(views[1].Detail.starts_with("initialize: ")) << views[1].Detail;
  // The URL's tokens stay out of what the user sees.
  EXPECT_NE(views[1].Detail.find("http://127.0.0.1:9/mcp"), std::string::npos) << views[1].Detail;
  EXPECT_EQ(views[2].State, "failed");
  EXPECT_EQ(views[3].State, "failed");
  EXPECT_EQ(views[3].Detail,
            "initialize: the server speaks protocol version \"2023-01-01\", which this client does not");
  auto notices = hub->TakeNotices();
  std::sort(notices.begin(), notices.end());  // the servers start side by side
  ASSERT_EQ(notices.size(), 3u);
  EXPECT_TRUE(notices[0].starts_with("MCP server `b-remote` did not start: initialize: ")) << notices[0];
  for (const auto& text : {views[1].Detail, notices[0]}) EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_TRUE(notices[1].starts_with("MCP server `c-missing` did not start: ")) << notices[1];
  EXPECT_TRUE(notices[2].starts_with("MCP server `d-old` did not start: initialize: ")) << notices[2];
  // The disabled server never ran: the only start is the one of d-old.
  EXPECT_EQ(Starts(oldLog), 1u);
}

}  // namespace
}  // namespace skarnolith::mcp
