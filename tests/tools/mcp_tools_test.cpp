// MCP server tools through the catalogue and the executor: where they are offered, the Plan-mode rule, the approval
// of tools not marked read-only in each permission mode, and the tool answers.
#include <gtest/gtest.h>

#include "tools/catalogue.h"
#include "tools_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Json;

// Puts a running MCP hub next to the base fixture. The server is registered under the key "fx",
// which is why its tools appear as mcp__fx__echo and so on.
class McpToolsTest : public ToolsTest {
 protected:
  // Executors get only the raw pointer from hub.get(), so the hub has to outlive them. As a
  // fixture member it outlives the executors that are locals of a test body.
  std::unique_ptr<mcp::Hub> hub;
  // Requests that went to the automatic reviewer, kept apart from `asked` so that a test can tell
  // which of the two was consulted.
  std::vector<ApprovalRequest> reviewed;

  // The server entry has to be in cfg before the hub is built from cfg.McpServers.
  void SetUp() override {
    ToolsTest::SetUp();
    model::McpServerConfig fx;
    fx.Command = "python3";
    fx.Args = {testing::SourceDir() + "/tests/fixtures/mcp_server.py", "--log", outside.Join("log")};
    fx.StartupTimeoutSec = 20;
    cfg.McpServers["fx"] = fx;
    mcp::HubOptions o;
    o.Env = testing::MergedEnv({});
    o.Dir = work.path();
    hub = std::make_unique<mcp::Hub>(cfg.McpServers, std::move(o));
  }

  // Takes the base options for the permission mode and adds the collaboration mode, the hub and a
  // reviewer.
  Executor MakeWith(const std::string& mode, const model::CollaborationMode& collaboration = model::kModeDefault) {
    ExecutorOptions o = Options(mode);
    o.Mode = collaboration;
    o.Mcp = hub.get();
    // The reviewer allows every request and records it. A call that runs although `answer` is a
    // denial was therefore not decided by the user.
    o.AutoReview = [this](const platform::Context&, const ApprovalRequest& r) -> platform::Result<ApprovalDecision> {
      reviewed.push_back(r);
      return ApprovalDecision::AllowOnce;
    };
    return Executor(std::move(o));
  }
};

TEST_F(McpToolsTest, OfferedBeforeGoalToolsAndInPlanModeOnlyReadOnly) {
  auto specs = Specs(ctx, model::kModeDefault, nullptr, work.path(), {}, hub.get());
  EXPECT_EQ(Names(specs), (std::vector<std::string>{"exec_command", "write_stdin", "read_file", "write_file",
                                                    "replace_in_file", "list_files", "mcp__fx__echo",
                                                    "mcp__fx__write", "mcp__fx__fail", "mcp__fx__slow",
                                                    "mcp__fx__crash", "mcp__fx__change", "get_goal", "create_goal",
                                                    "update_goal"}));
  // Index 6 is the first entry after the six built-in tools.
  const Json& echo = specs[6];
  EXPECT_EQ(echo["description"], "Echo a message.");
  EXPECT_EQ(echo["parameters"]["properties"]["reason"], ReasonSchema());
  // The server's own required argument stays first and "reason" is appended to it.
  EXPECT_EQ(echo["parameters"]["required"], Json::array({"message", "reason"}));
  EXPECT_EQ(echo["parameters"]["additionalProperties"], false);

  auto plan = Specs(ctx, model::kModePlan, nullptr, work.path(), {}, hub.get());
  std::vector<std::string> mcpNames;
  for (const auto& n : Names(plan)) {
    if (n.starts_with("mcp__")) mcpNames.push_back(n);
  }
  // `write` and `fail` drop out here; they are the tools that need approval in the tests below.
  EXPECT_EQ(mcpNames, (std::vector<std::string>{"mcp__fx__echo", "mcp__fx__slow", "mcp__fx__crash", "mcp__fx__change"}));
}

TEST_F(McpToolsTest, PlanModeRunsOnlyReadOnlyTools) {
  Executor ex = MakeWith("", model::kModePlan);
  EXPECT_EQ(Call(ex, "mcp__fx__echo", Json{{"message", "m"}})["output"], "echo: m");
  EXPECT_EQ(Call(ex, "mcp__fx__write", Json{{"text", "t"}}),
            Json({{"ok", false},
                  {"error",
                   "Plan mode permits only MCP tools their server marks read-only. Switch to /code before using "
                   "mcp__fx__write."}}));
  // The mode alone decides the refusal, so no request is raised that a user could grant.
  EXPECT_TRUE(asked.empty());
}

TEST_F(McpToolsTest, ApprovalOfToolsNotMarkedReadOnly) {
  struct Case {
    std::string mode;
    ApprovalDecision answer;
    bool askedUser, askedReviewer, ran;
  };
  // The last two rows set a denial as the user's answer and still expect the tool to run: in one
  // the reviewer allows it, in the other nobody is asked.
  std::vector<Case> cases = {
      {"", ApprovalDecision::AllowOnce, true, false, true},
      {"gapped", ApprovalDecision::DenyOnce, true, false, false},
      {"automatic-arbitrage", ApprovalDecision::DenyOnce, false, true, true},
      {"yolo", ApprovalDecision::DenyOnce, false, false, true},
  };
  std::vector<ApprovalRequest> toUser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Both lists restart for each mode, because the size checks below count the requests of one
    // row.
    asked.clear();
    reviewed.clear();
    answer = c.answer;
    Executor ex = MakeWith(c.mode);
    Json out = Call(ex, "mcp__fx__write", Json{{"text", "t"}});
    EXPECT_EQ(out["ok"], c.ran) << out;
    EXPECT_EQ(asked.size(), c.askedUser ? 1u : 0u);
    EXPECT_EQ(reviewed.size(), c.askedReviewer ? 1u : 0u);
    if (!c.ran) {
      EXPECT_EQ(out["error"],
                "MCP tool call denied by local approval policy. Do not retry equivalent calls unless the user "
                "explicitly asks.");
    }
    // Read-only tools never ask.
    EXPECT_EQ(Call(ex, "mcp__fx__echo", Json{{"message", "m"}})["ok"], true);
    // The echo call must leave the total as it was, for example 1 after the write in "gapped" and
    // 0 in "yolo".
    EXPECT_EQ(asked.size() + reviewed.size(), (c.askedUser || c.askedReviewer) ? 1u : 0u);
    // The next row clears `asked`, so the requests are copied out first. The first one kept comes
    // from the row with the empty mode.
    toUser.insert(toUser.end(), asked.begin(), asked.end());
  }
  ASSERT_FALSE(toUser.empty());
  EXPECT_EQ(toUser[0].Kind, "mcp tool");
  // The request shows the server, the tool and the arguments as compact JSON.
  EXPECT_EQ(toUser[0].Command, "fx write {\"text\":\"t\"}");
}

TEST_F(McpToolsTest, AllowAlwaysIsRememberedInTheProjectProfile) {
  answer = ApprovalDecision::AllowAlways;
  Executor ex = MakeWith("");
  EXPECT_EQ(Call(ex, "mcp__fx__write", Json{{"text", "1"}})["output"], "wrote 1");
  // The text differs from the first call, yet nobody is asked again: the grant covers the tool,
  // not one set of arguments.
  EXPECT_EQ(Call(ex, "mcp__fx__write", Json{{"text", "2"}})["output"], "wrote 2");
  EXPECT_EQ(asked.size(), 1u);
  // Loaded anew instead of read from cfg, which shows that the grant was really stored.
  auto saved = config::LoadForProfile("");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ProjectProfiles[work.path()].McpAllowedTools, std::vector<std::string>{"fx/write"});

  // Without anyone to ask, a tool not yet allowed is refused.
  Executor oneShot = [&] {
    ExecutorOptions o = Options("", false);
    o.Mcp = hub.get();
    return Executor(std::move(o));
  }();
  EXPECT_EQ(Call(oneShot, "mcp__fx__fail", Json::object())["error"], "MCP tool fail of server `fx` requires approval");
  // The stored grant also serves a second executor that has no one to ask.
  EXPECT_EQ(Call(oneShot, "mcp__fx__write", Json{{"text", "3"}})["output"], "wrote 3");
}

TEST_F(McpToolsTest, AnErrorResultIsAFailedToolAnswer) {
  // `fail` is not read-only. Without this approval the call could end in a denial instead of the
  // server's own error.
  answer = ApprovalDecision::AllowOnce;
  Executor ex = MakeWith("");
  EXPECT_EQ(Call(ex, "mcp__fx__fail", Json::object()), Json({{"ok", false}, {"error", "the disk is full"}}));
}

TEST_F(McpToolsTest, AnswersPassTheOutputBoundsAndSecretMasking) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  // Set before the executor is made, so that the value is already known as a secret when the
  // answer is shaped.
  cfg.AWSSecretAccessKey = secret;
  Executor ex = MakeWith("");
  Json masked = Call(ex, "mcp__fx__echo", Json{{"message", "key " + secret}});
  EXPECT_EQ(masked["output"], "echo: key [redacted]") << masked;
  // Masking has to reach strings nested in the structured content, not just the output text.
  EXPECT_EQ(masked["structured_content"]["echoed"]["message"], "key [redacted]") << masked;

  Json big = Call(ex, "mcp__fx__echo", Json{{"message", std::string(100000, 'x')}});
  EXPECT_EQ(big["ok"], true);
  EXPECT_EQ(big["truncated"], true) << big.dump().substr(0, 200);
  // The limit is checked on the dump of the whole answer, since the echoed message can appear both
  // in the output and in the structured content.
  EXPECT_LE(big.dump().size(), 40000u);
}

}  // namespace
}  // namespace skarnolith::tools
