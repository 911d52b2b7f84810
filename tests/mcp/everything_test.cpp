// The MCP client against the reference server @modelcontextprotocol/server-everything, installed with npm into the
// build tree by scripts/install-mcp-servers: the handshake, the tool list, a call and an error result.
#include <gtest/gtest.h>

#include "mcp/hub.h"
#include "support/test_support.h"

namespace skarnolith::mcp {
namespace {

class EverythingTest : public ::testing::Test {
 protected:
  static std::string dir() { return testing::BuildDir() + "/mcp-servers"; }

  void SetUp() override {
    auto r = testing::RunCommand({testing::SourceDir() + "/scripts/install-mcp-servers", dir()});
    if (r.status != 0) {
      GTEST_SKIP() << "server-everything is not installed and npm could not install it (is its registry "
                      "reachable?): "
                   << r.err;
    }
  }
};

TEST_F(EverythingTest, ListsCallsAndReportsAnErrorResult) {
  model::McpServerConfig everything;
  everything.Command = "node";
  everything.Args = {dir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"};
  everything.StartupTimeoutSec = 60;
  HubOptions o;
  o.Env = testing::MergedEnv({});
  testing::TempDir work;
  o.Dir = work.path();
  Hub hub({{"everything", everything}}, std::move(o));
  auto ctx = Context::Background();

  auto tools = hub.Tools(ctx);
  auto views = hub.Servers();
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(views[0].State, "ready") << views[0].Detail;
  auto echo = hub.Find(ctx, "mcp__everything__echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->ReadOnly);
  auto sum = hub.Find(ctx, "mcp__everything__get-sum");
  ASSERT_TRUE(sum);
  auto entry = std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.first == "mcp__everything__echo"; });
  ASSERT_NE(entry, tools.end());
  EXPECT_EQ(entry->second.InputSchema["properties"]["message"]["type"], "string");

  auto said = hub.Call(ctx, *echo, Json{{"message", "round trip"}});
  ASSERT_TRUE(said) << said.error().message();
  auto answer = ToolAnswer(*said);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"ok":true,"output":"Echo: round trip"})");

  auto wrong = hub.Call(ctx, *sum, Json{{"a", "not a number"}});
  ASSERT_TRUE(wrong) << wrong.error().message();  // a tool error is a result, not a protocol error
  auto failed = ToolAnswer(*wrong);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("expected number"), std::string::npos) << failed.error().message();

  // The server announced a changed tool list after the handshake; reading it again keeps the same tools.
  EXPECT_EQ(hub.Tools(ctx).size(), tools.size());
}

}  // namespace
}  // namespace skarnolith::mcp
