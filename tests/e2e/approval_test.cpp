// The approval modal and the settings commands end to end: the built chat inside tmux (a real terminal) against
// the fake Bedrock runtime, read from the screen as a user would.
#include "e2e/chat_terminal.h"
#include "process/confine.h"
#include "support/confine_support.h"

namespace skarnolith {
namespace {

using platform::Json;
using ApprovalE2E = testing::ChatTerminal;

Json ToolAnswer(const std::string& cmd) {
  return Json{{"operation", "converse-stream"},
              {"content", Json::array({Json{{"tool_use", {{"id", "t1"}, {"name", "exec_command"},
                                                          {"input", {{"cmd", cmd}, {"reason", "fetch the data"}}}}}}})}};
}
Json TextAnswer(const std::string& text) {
  return Json{{"operation", "converse-stream"}, {"content", Json::array({Json{{"text", text}}})}};
}

TEST_F(ApprovalE2E, NetworkRequestIsShownWholeDeniedAndRulesAreManaged) {
  Start(Json::array({ToolAnswer("curl -s https://api.example.com/v1/data"), TextAnswer("Understood, no network.")}),
        "export SKARNOLITH_PERMISSION_MODE=gapped");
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

TEST_F(ApprovalE2E, AConnectionTheTextDoesNotShowIsAskedForWhenItIsMade) {
  if (!process::NetworkIsolationAvailable() || !process::PrivateTempAvailable()) {
    GTEST_SKIP() << "no namespaces here";
  }
  testing::Listener trap;  // nothing may connect here
  const std::string port = std::to_string(trap.port());
  // The host is put together at run time, so only the proxy learns where the program connects.
  const std::string cmd = "no_proxy= NO_PROXY= python3 -c \"import urllib.request as u; u.urlopen('ht'+'tp://127.0.0.1:" +
                          port + "/', timeout=20)\"";
  Start(Json::array({ToolAnswer(cmd), TextAnswer("Understood, no network.")}),
        "export SKARNOLITH_PERMISSION_MODE=gapped");
  Type("get the data");
  Press("Enter");
  std::string modal = WaitFor("APPROVAL REQUIRED");
  EXPECT_NE(modal.find("connects to http://127.0.0.1:" + port), std::string::npos) << modal;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Press("n");
  std::string after = WaitFor("Understood, no network.");
  EXPECT_EQ(after.find("APPROVAL REQUIRED"), std::string::npos) << after;
  EXPECT_EQ(trap.Accepted(), 0);
  Press("C-c");
  WaitFor("Resume with: skarnolith resume");
}

}  // namespace
}  // namespace skarnolith
