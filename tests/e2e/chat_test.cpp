// The full-screen chat end to end: the built program started with no sub-command inside tmux (a real terminal),
// against the fake Bedrock runtime on loopback. The test types as a user would and reads the screen tmux shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "platform/json.h"
#include "platform/strings.h"
#include "e2e/fake_runtime.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith {
namespace {

using platform::Json;
using testing::FixtureProcess;
using testing::TempDir;

constexpr const char* kAccessKey = "AKIDCHATE2ETEST";
constexpr const char* kSecretKey = "chat/e2e/secret/for/loopback";

// A private tmux server (its own socket in the test's directory), stopped with everything in it at the end.
class Tmux {
 public:
  explicit Tmux(std::string socket) : socket_(std::move(socket)) {}
  ~Tmux() { Run({"kill-server"}); }

  testing::CommandResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return testing::RunCommand(args);
  }
  std::string Screen() { return Run({"capture-pane", "-p", "-t", "chat"}).out; }
  void Keys(const std::string& literal) { Run({"send-keys", "-t", "chat", "-l", literal}); }
  void Key(const std::string& name) { Run({"send-keys", "-t", "chat", name}); }

  // Polls the screen until it holds the text; gives the last screen either way. Bounded in count.
  std::string WaitFor(const std::string& text, int polls = 600) {
    std::string screen;
    for (int i = 0; i < polls; ++i) {
      screen = Screen();
      if (screen.find(text) != std::string::npos) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "the screen never showed " << text << "; it shows:\n" << screen;
    return screen;
  }

 private:
  std::string socket_;
};

class ChatTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;
  std::unique_ptr<FixtureProcess> fake;

  void SetUp() override { testing::WriteBedrockConfig(home, kAccessKey, kSecretKey); }

  void Script(const Json& answers) {
    auto p = testing::StartFakeBedrock(home, answers, kAccessKey, kSecretKey);
    ASSERT_TRUE(p) << p.error().message();
    fake = std::move(*p);
  }

  // A shell script that starts the program in the workspace with the test's environment, then reports its exit
  // status and whether the terminal is back in cooked mode, and stays so the screen can be read.
  std::string Launcher() {
    std::string env = fmt::format(
        "export HOME='{}' AWS_ENDPOINT_URL_BEDROCK_RUNTIME='{}' TERM=xterm-256color\n"
        "unset AWS_ENDPOINT_URL AWS_PROFILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN "
        "SKARNOLITH_DEBUG skarnolith_debug QUILLFEN_DEBUG SKARNOLITH_PERMISSION_MODE skarnolith_permission_mode\n",
        home.path(), fake->URL());
    return home.Write("launch.sh", "#!/bin/sh\n" + env + "cd '" + work.path() + "'\n'" + testing::ProgramPath() +
                                       "'\necho \"exit status $?\"\n"
                                       "stty -a | tr ' ;' '\\n\\n' | grep -x -e icanon -e -icanon -e echo -e -echo "
                                       "| tr '\\n' ' '; echo '<- modes'\nexec sleep 120\n");
  }
};

// Whether the process is gone (or only a zombie waiting to be reaped by whoever inherited it).
bool Gone(pid_t pid) {
  std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST_F(ChatTest, AClosedTerminalMidStreamStillSavesWhatWasShown) {
  Script(Json::array({Json{{"operation", "converse-stream"},
                           {"content", Json::array({Json{{"text", "Partial answer then silence"},
                                                         {"chunks", Json::array({"Partial answer", " then silence"})}}})},
                           {"hang_after", 2}}}));
  std::string launcher = Launcher();
  // This launcher hands its process over to the program, so its pid is the program's.
  std::string script = testing::ReadFileOrEmpty(launcher);
  script.replace(script.find("'" + testing::ProgramPath() + "'"), 0, "echo $$ > '" + home.Join("pid") + "'; exec ");
  home.Write("launch.sh", script);
  Tmux tmux(home.Join("tmux.sock"));
  ASSERT_EQ(tmux.Run({"new-session", "-d", "-s", "chat", "-x", "100", "-y", "30", "sh " + launcher}).status, 0);
  tmux.WaitFor("enter send");
  tmux.Keys("hang on");
  tmux.Key("Enter");
  tmux.WaitFor("Partial answer");
  pid_t pid = std::stoi(testing::ReadFileOrEmpty(home.Join("pid")));
  tmux.Run({"kill-server"});  // the terminal goes away: the program gets SIGHUP

  bool gone = false;
  for (int i = 0; i < 600 && !(gone = Gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!gone) ::kill(pid, SIGKILL);
  ASSERT_TRUE(gone) << "the program did not end after its terminal closed";

  std::string dir = home.Join(".skarnolith/sessions");
  Json saved;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".json") saved = platform::ParseJSON(testing::ReadFileOrEmpty(e.path())).value_or(Json());
  }
  EXPECT_EQ(saved["history"], Json::array({"hang on"}));
  bool partial = false;
  for (const auto& entry : saved["transcript"]) {
    partial = partial || (entry["kind"] == "Assistant" && entry["text"] == "Partial answer" && entry["streaming"] == false);
  }
  EXPECT_TRUE(partial) << saved["transcript"].dump();
}

TEST_F(ChatTest, TypeAPromptSeeTheStreamedAnswerQuitAndResumeHint) {
  Script(Json::array({Json{{"operation", "converse-stream"},
                           {"content", Json::array({Json{{"text", "Hello from **the fake** model."},
                                                         {"chunks", Json::array({"Hello ", "from **the fake** ", "model."})}}})},
                           {"usage", Json{{"inputTokens", 12}, {"outputTokens", 7}}}}}));
  Tmux tmux(home.Join("tmux.sock"));
  auto started = tmux.Run({"new-session", "-d", "-s", "chat", "-x", "100", "-y", "30", "sh " + Launcher()});
  ASSERT_EQ(started.status, 0) << started.err;

  std::string screen = tmux.WaitFor("enter send");
  EXPECT_NE(screen.find("skarnolith interactive mode. Ctrl-C or :quit exits; Ctrl-Z suspends."), std::string::npos)
      << screen;
  EXPECT_NE(screen.find("idle  mode=Default  model=Opus"), std::string::npos) << screen;

  tmux.Keys("say hello");
  tmux.WaitFor("›  say hello");
  tmux.Key("Enter");
  screen = tmux.WaitFor("Worked for");
  EXPECT_NE(screen.find("You: say hello"), std::string::npos) << screen;
  EXPECT_NE(screen.find("skarnolith: Hello from "), std::string::npos) << screen;
  EXPECT_NE(screen.find("the fake"), std::string::npos) << screen;
  EXPECT_NE(screen.find("tokens in=12 out=7"), std::string::npos) << screen;

  tmux.Key("C-c");
  screen = tmux.WaitFor("<- modes");
  EXPECT_NE(screen.find("exit status 0"), std::string::npos) << screen;
  EXPECT_NE(screen.find("icanon echo <- modes"), std::string::npos) << screen;  // cooked mode again
  const std::string hint = "Session saved. Resume with: skarnolith resume ";
  size_t at = screen.find(hint);
  ASSERT_NE(at, std::string::npos) << screen;
  std::string id = screen.substr(at + hint.size(), 36);
  Json saved = platform::ParseJSON(testing::ReadFileOrEmpty(home.Join(".skarnolith/sessions/" + id + ".json")))
                   .value_or(Json());
  EXPECT_EQ(saved["history"], Json::array({"say hello"}));
  EXPECT_EQ(saved["bedrock_messages"].size(), 2u);
}

}  // namespace
}  // namespace skarnolith
