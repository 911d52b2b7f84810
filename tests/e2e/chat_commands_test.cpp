// The chat's slash commands end to end: the built program inside tmux (a real terminal) against the fake Bedrock
// runtime on loopback, with scripted answers; the test types as a user would and reads the screen tmux shows.
#include <signal.h>

#include "e2e/chat_terminal.h"

namespace skarnolith {
namespace {

using platform::Json;
using ChatCommands = testing::ChatTerminal;

Json Tool(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"tool_use", {{"id", id}, {"name", name}, {"input", input}}}};
}
Json ToolsAnswer(const Json& blocks) {
  return Json{{"operation", "converse-stream"}, {"content", blocks}, {"stop_reason", "tool_use"}};
}
Json TextAnswer(const std::string& text) {
  return Json{{"operation", "converse-stream"}, {"content", Json::array({Json{{"text", text}}})}};
}

// Whether the process is gone (or only a zombie waiting to be reaped by whoever inherited it).
bool Gone(pid_t pid) {
  std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z');
}

TEST_F(ChatCommands, PsListsALiveBackgroundSessionAndStopEndsIt) {
  // The shell records its pid and becomes the sleep, so the pid file names the very process the session holds.
  const std::string cmd = "echo $$ > sleeper.pid; exec sleep 300";
  Start(Json::array({ToolsAnswer(Json::array({Tool("t1", "exec_command", {{"cmd", cmd}, {"reason", "wait"}})})),
                     TextAnswer("The sleeper runs in the background.")}));
  Enter("start a sleeper");
  WaitFor("Worked for");
  pid_t pid = std::stoi(testing::ReadFileOrEmpty(work.Join("sleeper.pid")));
  ASSERT_FALSE(Gone(pid));

  Enter("/ps");
  std::string screen = WaitFor("Background terminal sessions:");
  size_t at = screen.find("  pipe  running=");
  ASSERT_NE(at, std::string::npos) << screen;
  size_t begin = screen.find_last_of(" \n", at - 1) + 1;
  std::string id = screen.substr(begin, at - begin);
  EXPECT_NE(screen.find(cmd), std::string::npos) << screen;

  Enter("/stop " + id);
  WaitFor("Stopped 1 background terminal session(s).");
  bool gone = false;
  for (int i = 0; i < 600 && !(gone = Gone(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!gone) ::kill(pid, SIGKILL);
  EXPECT_TRUE(gone) << "the background sleep " << pid << " still runs";
  Enter("/ps");
  WaitFor("No background terminal sessions are running.");
}

TEST_F(ChatCommands, SeveralReadsShowOneExploredGroup) {
  work.Write("alpha.txt", "a\n");
  work.Write("beta.txt", "b\n");
  work.Write("gamma.txt", "c\n");
  Start(Json::array({ToolsAnswer(Json::array({Tool("r1", "read_file", {{"path", "alpha.txt"}, {"reason", "notes"}}),
                                              Tool("r2", "read_file", {{"path", "beta.txt"}, {"reason", "notes"}})})),
                     ToolsAnswer(Json::array({Tool("r3", "read_file", {{"path", "gamma.txt"}, {"reason", "notes"}})})),
                     TextAnswer("Three files read.")}));
  Enter("read the notes");
  std::string screen = WaitFor("Worked for");
  EXPECT_NE(screen.find("• Explored\n  └ Read alpha.txt, beta.txt, gamma.txt"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Explored"), screen.rfind("Explored")) << screen;
  EXPECT_EQ(screen.find("Exploring"), std::string::npos) << screen;
}

TEST_F(ChatCommands, CompactReplacesTheHistoryWithACheckpoint) {
  Start(Json::array({TextAnswer("First answer."),
                     Json{{"operation", "converse"},
                          {"content", Json::array({Json{{"text", "The user asked once and got an answer."}}})}},
                     TextAnswer("Still here after the checkpoint.")}));
  Enter("first question");
  WaitFor("Worked for");
  Enter("/compact");
  std::string screen = WaitFor("Context compacted: 2 messages replaced with");
  EXPECT_NE(screen.find("checkpoint messages."), std::string::npos) << screen;
  // The chat goes on from the checkpoint.
  Enter("second question");
  WaitFor("Still here after the checkpoint.");
}

TEST_F(ChatCommands, GoalWithBudgetReplacesTheOldOneOnRepetitionAndRunsUntilComplete) {
  Start(Json::array({// the first goal's turn: the model finds it blocked
                     ToolsAnswer(Json::array({Tool("g1", "update_goal", {{"status", "blocked"}, {"reason", "stuck"}})})),
                     TextAnswer("Blocked on the first goal."),
                     // the second goal: one turn of progress, then a turn that completes it
                     TextAnswer("Progress on the second goal."),
                     ToolsAnswer(Json::array({Tool("g2", "update_goal", {{"status", "complete"}, {"reason", "verified"}})})),
                     TextAnswer("The second goal is done.")}));
  Enter("/goal first objective");
  WaitFor("Worked for");

  Enter("/goal --budget 40000 second objective");
  std::string screen = WaitFor("Repeat the same /goal command to confirm");
  EXPECT_EQ(screen.find("Goal active: second objective"), std::string::npos) << "asked, not replaced:\n" << screen;
  Enter("/goal --budget 40000 second objective");
  screen = WaitFor("The second goal is done.");
  EXPECT_NE(screen.find("Goal active: second objective"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Progress on the second goal."), std::string::npos) << screen;

  Enter("/goal");
  screen = WaitFor("Goal: second objective");
  // Two goal turns of the new goal at 15 tokens each: the old goal's accounting was reset.
  EXPECT_NE(screen.find("complete · tokens 30 / 40000 · "), std::string::npos) << screen;
  EXPECT_NE(screen.find(" · 2 turns"), std::string::npos) << screen;
}

}  // namespace
}  // namespace skarnolith
