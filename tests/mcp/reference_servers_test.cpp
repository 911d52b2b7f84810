// The MCP client against servers that are not our own, installed with npm into the build tree by
// scripts/install-mcp-servers: the reference servers server-everything and server-filesystem, a server written with
// the TypeScript SDK (tests/fixtures/mcp_sdk_server.cjs) over standard input and output and over streamable HTTP, and
// the conformance client scenarios that apply to a client offering tools (no authorization, no elicitation).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mcp/hub.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::mcp {
namespace {

class ReferenceServers : public ::testing::Test {
 protected:
  static std::string dir() { return testing::BuildDir() + "/mcp-servers"; }
  static std::string modules() { return dir() + "/node_modules"; }

  testing::TempDir work;
  Context ctx = Context::Background();

  void SetUp() override {
    auto r = testing::RunCommand({testing::SourceDir() + "/scripts/install-mcp-servers", dir()});
    if (r.status != 0) {
      GTEST_SKIP() << "the MCP servers are not installed and npm could not install them (is its registry "
                      "reachable?): "
                   << r.err;
    }
  }

  std::unique_ptr<Hub> Start(const std::string& name, model::McpServerConfig cfg,
                             std::vector<std::string> env = {}) {
    cfg.StartupTimeoutSec = 60;
    HubOptions o;
    o.Env = testing::MergedEnv(env);
    o.Dir = work.path();
    return std::make_unique<Hub>(std::map<std::string, model::McpServerConfig>{{name, cfg}}, std::move(o));
  }

  static model::McpServerConfig Node(std::vector<std::string> args) {
    model::McpServerConfig c;
    c.Command = "node";
    c.Args = std::move(args);
    return c;
  }

  std::string Answer(Hub& hub, const std::string& offered, const Json& args) {
    auto tool = hub.Find(ctx, offered);
    if (!tool) return "no tool " + offered;
    auto result = hub.Call(ctx, *tool, args);
    Result<std::string> answer = result ? ToolAnswer(*result) : platform::Fail(result.error());
    return answer ? *answer : "ERR " + answer.error().message();
  }
};

TEST_F(ReferenceServers, EverythingListsCallsAndReportsAnErrorResult) {
  auto hub = Start("everything",
                   Node({modules() + "/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}));
  auto tools = hub->Tools(ctx);
  auto views = hub->Servers();
  ASSERT_EQ(views.size(), 1u);
  ASSERT_EQ(views[0].State, "ready") << views[0].Detail;
  auto echo = hub->Find(ctx, "mcp__everything__echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->ReadOnly);
  auto entry = std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.first == "mcp__everything__echo"; });
  ASSERT_NE(entry, tools.end());
  EXPECT_EQ(entry->second.InputSchema["properties"]["message"]["type"], "string");

  EXPECT_EQ(Answer(*hub, "mcp__everything__echo", Json{{"message", "round trip"}}),
            R"({"ok":true,"output":"Echo: round trip"})");
  // A tool error is a result, not a protocol error.
  std::string wrong = Answer(*hub, "mcp__everything__get-sum", Json{{"a", "not a number"}});
  EXPECT_TRUE(wrong.starts_with("ERR ")) << wrong;
  EXPECT_NE(wrong.find("expected number"), std::string::npos) << wrong;

  // The server announced a changed tool list after the handshake; reading it again keeps the same tools.
  EXPECT_EQ(hub->Tools(ctx).size(), tools.size());
}

TEST_F(ReferenceServers, FilesystemReadsWritesAndRefusesOutsideItsRoot) {
  testing::TempDir root;
  root.Write("notes.txt", "first line\n");
  auto hub = Start("files", Node({modules() + "/@modelcontextprotocol/server-filesystem/dist/index.js", root.path()}));
  auto tools = hub->Tools(ctx);
  ASSERT_EQ(hub->Servers()[0].State, "ready") << hub->Servers()[0].Detail;
  auto read = hub->Find(ctx, "mcp__files__read_text_file");
  auto write = hub->Find(ctx, "mcp__files__write_file");
  ASSERT_TRUE(read && write);
  EXPECT_TRUE(read->ReadOnly);
  EXPECT_FALSE(write->ReadOnly);

  auto first = platform::ParseJSON(Answer(*hub, "mcp__files__read_text_file", Json{{"path", root.Join("notes.txt")}}));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["output"], "first line\n") << *first;
  std::string got = Answer(*hub, "mcp__files__write_file", Json{{"path", root.Join("new.txt")}, {"content", "written"}});
  EXPECT_TRUE(got.starts_with("{\"ok\":true,")) << got;
  EXPECT_EQ(testing::ReadFileOrEmpty(root.Join("new.txt")), "written");
  got = Answer(*hub, "mcp__files__read_text_file", Json{{"path", work.Join("elsewhere.txt")}});
  EXPECT_TRUE(got.starts_with("ERR ")) << got;
  EXPECT_NE(got.find("outside allowed directories"), std::string::npos) << got;
}

// The SDK server over both transports: the same tools, answers, change notice and cancellation.
TEST_F(ReferenceServers, SdkServerOverStdioAndHttp) {
  std::string script = testing::SourceDir() + "/tests/fixtures/mcp_sdk_server.cjs";
  std::string log = work.Join("sdk.jsonl");
  std::string nodePath = "NODE_PATH=" + modules();
  auto http = testing::FixtureProcess::Start({"node", script, "http", log}, {nodePath});
  ASSERT_TRUE(http) << http.error().message();
  model::McpServerConfig remote;
  remote.Url = (*http)->URL() + "/mcp";

  struct Case {
    std::string name;
    model::McpServerConfig cfg;
  };
  std::vector<Case> cases = {{"stdio", Node({script, "stdio", log})}, {"http", remote}};
  int calls = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.cfg.ToolTimeoutSec = 60;
    auto hub = Start("sdk", c.cfg, {nodePath});
    auto tools = hub->Tools(ctx);
    ASSERT_EQ(hub->Servers()[0].State, "ready") << hub->Servers()[0].Detail;
    EXPECT_EQ(hub->Servers()[0].Detail, "sdk-fixture 1.0.0");
    ASSERT_EQ(tools.size(), 5u);
    EXPECT_TRUE(hub->Find(ctx, "mcp__sdk__add")->ReadOnly);
    EXPECT_FALSE(hub->Find(ctx, "mcp__sdk__note")->ReadOnly);

    EXPECT_EQ(Answer(*hub, "mcp__sdk__add", Json{{"a", 2}, {"b", 3}}),
              R"({"ok":true,"output":"5","structured_content":{"sum":5}})");
    EXPECT_EQ(Answer(*hub, "mcp__sdk__note", Json{{"text", "x"}}), R"({"ok":true,"output":"noted x"})");
    EXPECT_EQ(Answer(*hub, "mcp__sdk__fail", Json::object()), "ERR refused");
    std::string invalid = Answer(*hub, "mcp__sdk__add", Json{{"a", "two"}});
    EXPECT_TRUE(invalid.starts_with("ERR ")) << invalid;

    EXPECT_EQ(Answer(*hub, "mcp__sdk__grow", Json::object()), R"({"ok":true,"output":"grew"})");
    size_t listed = 0;
    for (int i = 0; i < 200 && listed != 6; ++i) {
      listed = hub->Tools(ctx).size();
      if (listed != 6) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed, 6u);
    EXPECT_EQ(Answer(*hub, "mcp__sdk__grown", Json::object()), R"({"ok":true,"output":"grown"})");

    // Esc once the server works on the call; the server hears why it may stop.
    ++calls;
    auto count = [&](std::string_view key) {
      size_t n = 0;
      for (const auto& line : platform::Split(testing::ReadFileOrEmpty(log), "\n")) {
        auto j = platform::ParseJSON(line);
        if (j && j->is_object() && j->contains(key)) ++n;
      }
      return n;
    };
    auto turn = Context::WithCancel(ctx);
    std::jthread esc([&] {
      for (int i = 0; i < 400 && count("waiting") < static_cast<size_t>(calls); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      turn.Cancel();
    });
    auto wait = hub->Find(ctx, "mcp__sdk__wait");
    ASSERT_TRUE(wait);
    auto cancelled = hub->Call(turn, *wait, Json::object());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "MCP server `sdk`: tool wait: context canceled");
    size_t seen = 0;
    for (int i = 0; i < 200 && (seen = count("cancelled")) < static_cast<size_t>(calls); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, static_cast<size_t>(calls)) << "the server never heard of the cancellation";
  }
}

// Each scenario starts its own server and runs our client command against it; checks.json says what held.
TEST_F(ReferenceServers, ConformanceClientScenarios) {
  std::string client = testing::BuildDir() + "/tests/mcp-conformance-client";
  ASSERT_TRUE(std::filesystem::exists(client)) << client;
  struct Case {
    std::string scenario;
    std::vector<std::string> required;  // check ids that must read SUCCESS
  };
  std::vector<Case> cases = {
      {"initialize", {"mcp-client-initialization"}},
      {"tools_call", {"tool-add-numbers"}},
      // The reconnection and the Last-Event-ID it sends; how soon it reconnects is a timing the suite also checks,
      // left out here.
      {"sse-retry", {"client-sse-graceful-reconnect", "client-sse-last-event-id"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    testing::TempDir out;
    auto r = testing::RunCommand({"node", modules() + "/@modelcontextprotocol/conformance/dist/index.js", "client",
                                  "--command", client, "--scenario", c.scenario, "--output-dir", out.path()},
                                 {}, "", out.path());
    std::string checksFile;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out.path())) {
      if (e.path().filename() == "checks.json") checksFile = e.path();
    }
    ASSERT_FALSE(checksFile.empty()) << r.out << r.err;
    auto checks = platform::ParseJSON(testing::ReadFileOrEmpty(checksFile));
    ASSERT_TRUE(checks && checks->is_array()) << checksFile;
    for (const auto& id : c.required) {
      std::string status = "missing";
      for (const auto& check : *checks) {
        if (check.value("id", "") == id) status = check.value("status", "");
      }
      EXPECT_EQ(status, "SUCCESS") << id << "\n" << checks->dump(2);
    }
    for (const auto& check : *checks) {
      if (check.value("id", "") == "client-sse-retry-timing") continue;
      EXPECT_NE(check.value("status", ""), "FAILURE") << check.dump() << "\n" << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace skarnolith::mcp
