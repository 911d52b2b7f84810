// The approval modal and the settings commands end to end: the built chat inside tmux (a real terminal) against
// the fake Bedrock runtime, read from the screen as a user would.
#include <gtest/gtest.h>

#include <thread>

#include "platform/json.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith {
namespace {

using platform::Json;

constexpr const char* kAccessKey = "AKIDAPPROVALE2E";
constexpr const char* kSecretKey = "approval/e2e/secret/for/loopback";

class ApprovalE2E : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::TempDir work;
  std::unique_ptr<testing::FixtureProcess> fake;
  std::string socket = home.Join("tmux.sock");

  ~ApprovalE2E() override { Tmux({"kill-server"}); }

  testing::CommandResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket});
    return testing::RunCommand(args);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "chat", "-l", text}); }
  void Press(const std::string& key) { Tmux({"send-keys", "-t", "chat", key}); }
  // Polls the screen until it shows the text, or no longer does (bounded in count); the last screen either way.
  std::string WaitFor(const std::string& text, bool shown = true) {
    std::string screen;
    for (int i = 0; i < 600; ++i) {
      screen = Tmux({"capture-pane", "-p", "-t", "chat"}).out;
      if ((screen.find(text) != std::string::npos) == shown) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the screen never " << (shown ? "showed " : "dropped ") << text << "; it shows:\n" << screen;
    return screen;
  }

  void Start(const Json& answers) {
    home.Write(".skarnolith/config.toml", fmt::format("aws_access_key_id = \"{}\"\naws_secret_access_key = \"{}\"\n"
                                                      "aws_region = \"us-east-1\"\n",
                                                      kAccessKey, kSecretKey));
    std::string script = home.Write("script.json", platform::WriteJSON(Json{{"answers", answers}}));
    auto p = testing::FixtureProcess::Start({"python3", testing::FixturePath("fake_bedrock.py"), "--script", script,
                                             "--access-key-id", kAccessKey, "--lifetime", "120"},
                                            {std::string("FAKE_BEDROCK_SECRET_ACCESS_KEY=") + kSecretKey});
    ASSERT_TRUE(p) << p.error().message();
    fake = std::move(*p);
    std::string launcher = home.Write(
        "launch.sh",
        fmt::format("#!/bin/sh\nexport HOME='{}' AWS_ENDPOINT_URL_BEDROCK_RUNTIME='{}' TERM=xterm-256color "
                    "SKARNOLITH_PERMISSION_MODE=gapped\n"
                    "unset AWS_ENDPOINT_URL AWS_PROFILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN "
                    "SKARNOLITH_DEBUG skarnolith_debug skarnolith_permission_mode\ncd '{}'\n'{}'\nexec sleep 120\n",
                    home.path(), fake->URL(), work.path(), testing::ProgramPath()));
    ASSERT_EQ(Tmux({"new-session", "-d", "-s", "chat", "-x", "110", "-y", "45", "sh " + launcher}).status, 0);
    WaitFor("enter send");
  }
};

Json ToolAnswer(const std::string& cmd) {
  return Json{{"operation", "converse-stream"},
              {"content", Json::array({Json{{"tool_use", {{"id", "t1"}, {"name", "exec_command"},
                                                          {"input", {{"cmd", cmd}, {"reason", "fetch the data"}}}}}}})}};
}
Json TextAnswer(const std::string& text) {
  return Json{{"operation", "converse-stream"}, {"content", Json::array({Json{{"text", text}}})}};
}

TEST_F(ApprovalE2E, NetworkRequestIsShownWholeDeniedAndRulesAreManaged) {
  Start(Json::array({ToolAnswer("curl -s https://api.example.com/v1/data"), TextAnswer("Understood, no network.")}));
  Type("get the data");
  Press("Enter");
  std::string modal = WaitFor("APPROVAL REQUIRED");
  EXPECT_NE(modal.find("Target   : curl -s https://api.example.com/v1/data"), std::string::npos) << modal;
  EXPECT_NE(modal.find("W allows : https://*.example.com"), std::string::npos) << modal;
  EXPECT_NE(modal.find("approval pending"), std::string::npos) << modal;
  // Answer keys are ignored for a moment after the modal opens; a user reads it first.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Press("n");
  std::string after = WaitFor("─ Worked for");
  EXPECT_NE(after.find("denied once"), std::string::npos) << after;
  EXPECT_EQ(after.find("APPROVAL REQUIRED"), std::string::npos);

  Type("/allow-net https://api.example.com");
  Press("Enter");
  WaitFor("Remembered network rule: allow https://api.example.com");
  Type("/approvals");
  Press("Enter");
  WaitFor("net:1 allow https://api.example.com");
  Type("/unapprove net:1");
  Press("Enter");
  WaitFor("Removed remembered approval rule.");

  // The permission prompt shows the mode in force: the environment's.
  Type("/permissions");
  Press("Enter");
  std::string prompt = WaitFor("2. Gapped (current)");
  EXPECT_NE(prompt.find("Current policy: Gapped"), std::string::npos) << prompt;
  Press("Escape");
  WaitFor("Update Model Permissions", false);
  Press("C-c");
  WaitFor("Resume with: skarnolith resume");
  std::string config = testing::ReadFileOrEmpty(home.Join(".skarnolith/config.toml"));
  EXPECT_EQ(config.find("api.example.com"), std::string::npos) << config;
}

}  // namespace
}  // namespace skarnolith
