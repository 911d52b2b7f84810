// The built chat inside a private tmux server (a real terminal, its own socket in the test's directory) against the
// fake Bedrock runtime on loopback with scripted answers; the test types as a user would and reads the screen.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "platform/json.h"
#include "e2e/fake_runtime.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith::testing {

class ChatTerminal : public ::testing::Test {
 protected:
  static constexpr const char* kAccessKey = "AKIDCHATTERMINALE2E";
  static constexpr const char* kSecretKey = "chat/terminal/e2e/secret/for/loopback";

  TempDir home;
  TempDir work;
  std::unique_ptr<FixtureProcess> fake;
  std::string socket = home.Join("tmux.sock");

  ~ChatTerminal() override { Tmux({"kill-server"}); }

  CommandResult Tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket});
    return RunCommand(args);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", "chat", "-l", text}); }
  void Press(const std::string& key) { Tmux({"send-keys", "-t", "chat", key}); }
  void Enter(const std::string& line) {
    Type(line);
    Press("Enter");
  }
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

  // Starts the fake runtime with the answers and the program in the workspace; `exports` adds shell lines to its
  // environment, which otherwise has no permission mode, debug switch or AWS variables of the caller's. With
  // `record` the runtime records each request there; `then` are shell lines run in the same terminal after the
  // program ends (the program is $SKARNOLITH_BIN).
  void Start(const platform::Json& answers, const std::string& exports = "", const std::string& record = "",
             const std::string& then = "") {
    WriteBedrockConfig(home, kAccessKey, kSecretKey);
    auto p = StartFakeBedrock(home, answers, kAccessKey, kSecretKey, record);
    ASSERT_TRUE(p) << p.error().message();
    fake = std::move(*p);
    std::string launcher = home.Write(
        "launch.sh",
        fmt::format("#!/bin/sh\nunset AWS_ENDPOINT_URL AWS_PROFILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY "
                    "AWS_SESSION_TOKEN SKARNOLITH_DEBUG skarnolith_debug SKARNOLITH_PERMISSION_MODE "
                    "skarnolith_permission_mode\nexport HOME='{}' AWS_ENDPOINT_URL_BEDROCK_RUNTIME='{}' "
                    "TERM=xterm-256color SKARNOLITH_BIN='{}'\n{}\ncd '{}'\n\"$SKARNOLITH_BIN\"\n{}\nexec sleep 120\n",
                    home.path(), fake->URL(), ProgramPath(), exports, work.path(), then));
    ASSERT_EQ(Tmux({"new-session", "-d", "-s", "chat", "-x", "120", "-y", "50", "sh " + launcher}).status, 0);
    WaitFor("enter send");
  }
};

}  // namespace skarnolith::testing
