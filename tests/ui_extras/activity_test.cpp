/*
 * Checks how tool calls and their results are turned into short transcript text. Shell commands
 * and named tools are reduced to lists of exploring operations, where an empty list means the call
 * is not exploration, and such a list is then folded into display lines. Other tables cover the
 * text shown for a result, the success test and the text that describes a call's arguments. The
 * tests share no state; most run a table of inputs and print the input when a case fails.
 */
#include "ui/activity.h"

#include <gtest/gtest.h>

namespace skarnolith::ui {

// GoogleTest finds this through the argument's namespace, so it has to stay outside the unnamed
// namespace below.
void PrintTo(const ExploringOperation& op, std::ostream* os) { *os << op.Kind << " " << op.Value; }

namespace {

using Ops = std::vector<ExploringOperation>;

// The id is the same for every call, since each case looks at one call alone.
model::ToolCall call(std::string name, platform::Json args) {
  return model::ToolCall{"c1", std::move(name), std::move(args)};
}

TEST(ShellExploring, ClassifiesCommands) {
  // One disqualifying part rejects the whole command: "cat a.txt && rm a.txt" gives nothing, not a
  // read of a.txt. Otherwise each command in a chain or pipe adds its own operation, while cd and
  // pwd add none. A leading assignment or a directory before the program name is ignored. When no
  // target is found, the command's own words are shown, as with "sed -n 1,40p".
  struct Case {
    std::string command;
    Ops want;
  } cases[] = {
      {"rg -n needle src", {{"Search", "needle in src"}}},
      {"grep -r foo", {{"Search", "foo"}}},
      {"rg", {{"Search", "rg"}}},
      {"/usr/bin/grep -n needle x.c", {{"Search", "needle in x.c"}}},
      {"cd repo && ls -la", {{"List", "."}}},
      {"ls src | head -20", {{"List", "src"}, {"Read", "head -20"}}},
      {"sed -n 1,40p main.c", {{"Read", "main.c"}}},
      {"sed -n 1,40p", {{"Read", "sed -n 1,40p"}}},
      {"awk '{print}' f.txt", {{"Read", "f.txt"}}},
      {"awk 'x'", {{"Read", "awk x"}}},
      {"sed -i s/a/b/ f", {}},
      {"FOO=1 cat notes.txt", {{"Read", "notes.txt"}}},
      {"git log", {}},
      {"git grep needle", {{"Search", "needle"}}},
      {"pwd; cat a || cat b", {{"Read", "a"}, {"Read", "b"}}},
      {"cat a.txt && rm a.txt", {}},
      {"tail -n 5 \"log.txt\"", {{"Read", "log.txt"}}},
      // Anything that writes, runs in the background or runs other commands is not exploration.
      {"cat a > b", {}},
      {"ls 2>/dev/null", {}},
      {"cat < in", {}},
      {"ls & rm -rf x", {}},
      {"cat $(echo x)", {}},
      {"cat `echo x`", {}},
      {"find . -name '*.o' -delete", {}},
      {"find . -exec rm {} ;", {}},
      {"fd -e o -x rm", {}},
      {"find . -name '*.c'", {{"List", "*.c"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellExploringOperations(c.command), c.want) << c.command;
}

TEST(ShellExploring, TargetsAndSummariesAreClipped) {
  std::string longWord(200, 'x');
  std::string target = ShellTarget({"cat", longWord}, "f");
  // The ellipsis counts towards the limit of 160: 159 characters and "…".
  EXPECT_EQ(target, std::string(159, 'x') + "…");
  // The value after -n is a line range, not a file, so the fallback is used.
  EXPECT_EQ(ShellTarget({"head", "-n", "10,20"}, "fallback"), "fallback");
  EXPECT_EQ(ShellTarget({"cat", "''"}, "fb"), "fb");
  // The pattern is clipped to 80 characters before the directory is appended, so a long pattern
  // can't push the directory out.
  EXPECT_EQ(SearchSummary({"rg", std::string(100, 'p'), "dir"}), std::string(79, 'p') + "… in dir");
  EXPECT_EQ(UnquotedCommand({"'a'", "\"b\"", "c"}), "a b c");
  // Characters, not bytes, are counted.
  EXPECT_EQ(ClipText("ééé", 3), "ééé");
  // Each é takes two bytes. Four of them exceed a limit of 3, so two are kept and the ellipsis is
  // the third.
  EXPECT_EQ(ClipText("éééé", 3), "éé…");
}

TEST(ExploringOperations, ByToolName) {
  // Paths are trimmed, and a path that is missing or not a string becomes ".". A blank "cmd" does
  // not count, so the shell case falls through to "command".
  struct Case {
    model::ToolCall call;
    Ops want;
  } cases[] = {
      {call("read_file", {{"path", " a.txt "}}), {{"Read", "a.txt"}}},
      {call("read_file", {{"path", 3}}), {{"Read", "."}}},
      {call("list_files", platform::Json::object()), {{"List", "."}}},
      {call("repo_snapshot", {{"path", "src"}}), {{"List", "src"}}},
      {call("exec_command", {{"cmd", "cat x"}}), {{"Read", "x"}}},
      {call("shell", {{"cmd", "  "}, {"command", "ls d"}}), {{"List", "d"}}},
      {call("write_file", {{"path", "a"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExploringOperations(c.call), c.want) << c.call.Name;
}

TEST(ExploringDisplay, FoldsConsecutiveReads) {
  // The second a.txt is dropped from the run of reads. The List ends that run, so c starts a line
  // of its own instead of joining a.txt and b.txt.
  Ops ops = {{"Read", "a.txt"}, {"Read", "b.txt"}, {"Read", "a.txt"}, {"List", "src"}, {"Read", "c"}};
  EXPECT_EQ(ExploringDisplay(ops, true), "• Exploring\n  └ Read a.txt, b.txt\n  └ List src\n  └ Read c");
  EXPECT_EQ(ExploringDisplay({}, false), "• Explored");
}

TEST(ToolResultSummary, Table) {
  // Output that isn't JSON is flattened to one line, and JSON of an unknown shape is shown as it
  // came. An empty diff falls back to the line counts, "(+3 -1)". Sizes are in bytes: "héllo" has
  // 5 characters but 6 bytes.
  struct Case {
    std::string output, want;
  } cases[] = {
      {"plain\ntext", "plain text"},
      {R"({"ok":false,"error":"boom"})", "error: boom"},
      {R"({"ok":false})", "error: <nil>"},
      {R"({"ok":true,"path":"a.go","diff":"-x\n+y"})", "edited a.go\n-x\n+y"},
      {R"({"ok":true,"path":"a.go","edit":{"diff":"","added":3,"removed":1}})", "edited a.go (+3 -1)"},
      {R"({"ok":true,"path":"a.go","edit":{"diff":"d"}})", "edited a.go\nd"},
      {R"({"ok":true,"output":" \n"})", "command completed with no output"},
      {R"({"ok":true,"output":"hi"})", "hi"},
      {R"({"ok":true,"path":"a.txt","content":"héllo"})", "read a.txt (6 bytes)"},
      {R"({"ok":true,"count":2})", R"({"ok":true,"count":2})"},
      // A failed shell command shows its exit code and what it printed; a running one its session.
      {R"({"ok":false,"exit_code":2,"output":"no such file\n","running":false,"session_id":null})",
       "exit 2\nno such file"},
      {R"({"ok":true,"exit_code":0,"output":"","running":false,"session_id":null})",
       "command completed with no output"},
      {R"({"ok":true,"output":"partial","running":true,"session_id":4})", "running as session 4\npartial"},
      {R"({"ok":true,"output":"","running":true,"session_id":4})", "running as session 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolResultSummary(c.output), c.want) << c.output;
}

TEST(Summaries, LinesAndSuccess) {
  EXPECT_EQ(Summarize("  a\nb  "), "a b");
  std::string long300(300, 'z');
  // Unlike ClipText, the ellipsis comes on top of the limit here: 300 characters become 240 plus
  // "…". A text of exactly 240 is left alone.
  EXPECT_EQ(Summarize(long300), std::string(240, 'z') + "…");
  EXPECT_EQ(Summarize(std::string(240, 'z')), std::string(240, 'z'));

  EXPECT_TRUE(SuccessfulToolSummary(" ok\n"));
  EXPECT_TRUE(SuccessfulToolSummary(R"({"ok":true})"));
  // Only a boolean true counts, not the string "true".
  EXPECT_FALSE(SuccessfulToolSummary(R"({"ok":"true"})"));
  EXPECT_FALSE(SuccessfulToolSummary("read a.txt (120 bytes)"));
}

TEST(ReasonOrArgs, Table) {
  // A reason wins whenever the key is present, even if it is empty. Without one, write_file shows
  // just its path, which keeps the content out of the transcript. Other tools print all arguments
  // with keys sorted at each level, so b's y and x come out as x, y, and null prints as <nil>.
  struct Case {
    model::ToolCall call;
    std::string want;
  } cases[] = {
      {call("shell", {{"reason", "look"}, {"cmd", "x"}}), "look"},
      {call("shell", {{"reason", ""}, {"cmd", "x"}}), ""},
      {call("write_file", {{"path", "a/b.txt"}, {"content", "..."}}), "path=a/b.txt"},
      {call("write_file", {{"content", "..."}}), "path=<nil>"},
      {call("edit", {{"b", {{"y", 1.5}, {"x", true}}}, {"a", platform::Json::array({1, "s"})}, {"n", nullptr}}),
       "map[a:[1 s] b:map[x:true y:1.5] n:<nil>]"},
      {call("big", {{"n", 1234567}, {"f", 0.00001}}), "map[f:1e-05 n:1234567]"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReasonOrArgs(c.call), c.want) << c.call.Name;
}

}  // namespace
}  // namespace skarnolith::ui
