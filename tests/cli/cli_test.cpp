/*
 * Checks the command line from the inside and the outside: argument parsing, the debug variables,
 * the console sink and the usage texts are called directly, then the built program is run as a
 * child process. Most tests are tables in which one row holds the input and everything expected of
 * it. The last test depends on its order, since it starts with no config file and adds one later.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_support.h"

namespace skarnolith::cli {
namespace {

using testing::RunCommand;
using testing::ScopedEnv;
using testing::TempDir;

TEST(Parse, OptionsAndSubcommands) {
  // A non-empty err means that Parse must fail with exactly that message, and the other fields of
  // the row are then not compared.
  struct Case {
    std::vector<std::string> args;
    std::string command, topic, profile, base;
    std::vector<std::string> rest;
    bool debug = false;
    std::string err = {};
  } cases[] = {
      {{}, "", "", "", "", {}},
      {{"--local"}, "", "", "", "", {}},
      {{"run", "fix it", "--debug"}, "run", "", "", "", {"fix it"}, true},
      {{"run", "a", "b"}, "run", "", "", "", {"a", "b"}},
      {{"run", "-h"}, "help", "run", "", "", {}},
      {{"-h"}, "help", "", "", "", {}},
      {{"help"}, "help", "", "", "", {}},
      {{"help", "resume"}, "help", "resume", "", "", {"resume"}},
      {{"-V"}, "version", "", "", "", {}},
      {{"--version", "run", "x"}, "version", "", "", "", {}},
      {{"--profile", "  dev  ", "--base-url", "http://h/v1///"}, "", "", "dev", "http://h/v1", {}},
      {{"--base-url", "--debug"}, "", "", "", "--debug", {}},
      {{"resume", "--all", "abc"}, "resume", "", "", "", {"--all", "abc"}},
      {{"login", "--aws-region", "eu-west-1", "--profile", "p"}, "login", "", "p", "", {"--aws-region", "eu-west-1"}},
      {{"logout", "x"}, "logout", "", "", "", {"x"}},
      {{"run", ""}, "run", "", "", "", {""}},
      // errors
      {{"version"}, "", "", "", "", {}, false, "unrecognized subcommand `version`"},
      {{"run", "x", "-V"}, "", "", "", "", {}, false, "unexpected argument `-V`"},
      {{"--profile", "--debug"}, "", "", "", "", {}, false, "--profile requires a value"},
      {{"--profile"}, "", "", "", "", {}, false, "--profile requires a value"},
      {{"--profile", "   "}, "", "", "", "", {}, false, "--profile requires a value"},
      {{"--base-url"}, "", "", "", "", {}, false, "--base-url requires a value"},
      {{"--all", "resume"}, "", "", "", "", {}, false, "unexpected argument `--all`"},
      {{"run", "--all"}, "", "", "", "", {}, false, "unexpected argument `--all`"},
      {{"--debug=true"}, "", "", "", "", {}, false, "unexpected argument `--debug=true`"},
      {{"git"}, "", "", "", "", {}, false, "unrecognized subcommand `git`"},
  };
  for (const auto& c : cases) {
    auto o = Parse(c.args);
    // Brackets keep empty and blank arguments visible in a failure: {"run", ""} shows as [run][].
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    if (!c.err.empty()) {
      ASSERT_FALSE(o) << joined;
      EXPECT_EQ(o.error().message(), c.err) << joined;
      continue;
    }
    ASSERT_TRUE(o) << joined << ": " << o.error().message();
    EXPECT_EQ(o->Command, c.command) << joined;
    // "run -h" turns into the help command with run as its topic, while a bare "help" leaves the
    // topic empty.
    EXPECT_EQ(o->HelpTopic, c.topic) << joined;
    // The value is trimmed, and one that is blank or looks like an option is refused. --base-url
    // differs: it takes "--debug" as its value.
    EXPECT_EQ(o->Profile, c.profile) << joined;
    EXPECT_EQ(o->BaseURL, c.base) << joined;
    // login and resume receive their own options unparsed, as in {"--all", "abc"}, whereas run
    // refuses --all. Too many words for run or logout also pass here; the commands themselves
    // refuse them later.
    EXPECT_EQ(o->Args, c.rest) << joined;
    EXPECT_EQ(o->Debug, c.debug) << joined;
  }
}

TEST(EnvDebug, FirstMatchingVariableWins) {
  struct Case {
    // nullopt stands for a variable that is not set, which is a different case from one set to an
    // empty string.
    std::optional<std::string> lower, upper, legacy;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "Yes", std::nullopt, true},
      {std::nullopt, "0", "on", true},
      {"TRUE", std::nullopt, std::nullopt, true},
      {"", "2", "off", false},
  };
  for (const auto& c : cases) {
    // A "0" in the second variable does not end the search: an "on" in the third still turns debug
    // on.
    ScopedEnv a("skarnolith_debug", c.lower), b("SKARNOLITH_DEBUG", c.upper), d("QUILLFEN_DEBUG", c.legacy);
    EXPECT_EQ(EnvDebug(), c.want);
  }
}

TEST(Console, ShortTextAndSink) {
  EXPECT_EQ(ShortText("a\nb", 240), "a b");
  std::string long_text(300, 'x');
  long_text[10] = '\n';
  std::string cut = ShortText(long_text, 240);
  // The cut keeps 240 characters and adds three dots, which makes 243.
  EXPECT_EQ(cut.size(), 243u);
  EXPECT_EQ(cut.substr(240), "...");
  EXPECT_EQ(cut[10], ' ');

  // The same events go through the sink with debug off and on, so the two expected outputs differ
  // only by what debug adds.
  for (bool debug : {false, true}) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    StdoutSink sink(debug, out, err);
    model::ToolCall call{"c1", "exec_command", {}};
    sink.AssistantDelta("Hel");
    sink.AssistantDelta("lo");
    sink.ReasoningDelta("thinking");
    sink.AssistantDone();
    sink.AssistantMessage("whole");
    sink.ToolCallStarted(call);
    sink.ToolResult(call, "{\"ok\":true,\n\"x\":1}");
    sink.Info("note");
    sink.Debug("detail");
    sink.UsageReported({});
    // Rewinding is needed before reading, because the sink left both streams positioned at their
    // end. The lambda also closes the file, so each stream can be read only once.
    auto slurp = [](std::FILE* f) {
      std::rewind(f);
      std::string s;
      char buf[256];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
      return s;
    };
    // AssistantDone ends the streamed pieces with a newline, but a whole message gets none.
    EXPECT_EQ(slurp(out), "Hello\nwhole");
    // Reasoning appears only with debug on and has no newline after it, so the arrow follows
    // "thinking" directly. The newline inside the tool result becomes a blank, and the empty usage
    // report prints nothing in either mode.
    std::string want_err = std::string(debug ? "thinking" : "") + "→ exec_command\n← exec_command {\"ok\":true, \"x\":1}\nnote\n" +
                           (debug ? "debug: detail\n" : "");
    EXPECT_EQ(slurp(err), want_err);
  }
}

TEST(Usage, TopicsSelectTheirTexts) {
  EXPECT_EQ(UsageText(""), UsageText("help"));
  // A topic without a text of its own gets the general one.
  EXPECT_EQ(UsageText("internal-aws-request"), UsageText(""));
  EXPECT_TRUE(UsageText("").starts_with("Agentic coding CLI for skarnolith\n\nUsage: skarnolith [OPTIONS] [COMMAND]\n"));
  // The texts end without a newline; the program adds it when printing, as the table in the last
  // test shows.
  EXPECT_TRUE(UsageText("").ends_with("  -h, --help       Print help\n  -V, --version    Print version"));
  EXPECT_TRUE(UsageText("run").starts_with("Run a one-shot prompt\n\nUsage: skarnolith run [OPTIONS] <PROMPT>\n"));
  EXPECT_NE(UsageText("resume").find("  [SESSION_ID]  Session id. If omitted, choose from sessions for the current workspace\n"),
            std::string::npos);
  EXPECT_NE(UsageText("login").find("      --aws-secret-access-key <AWS_SECRET_ACCESS_KEY>\n"), std::string::npos);
  EXPECT_TRUE(UsageText("logout").ends_with("  -h, --help  Print help"));
}

// The program as a user runs it: exact output, exit status and the "Error: " line.
TEST(Program, CommandsFromOutside) {
  TempDir home;
  std::vector<std::string> env = {"HOME=" + home.path(), "SKARNOLITH_DEBUG", "skarnolith_debug", "QUILLFEN_DEBUG"};
  std::string bin = testing::ProgramPath();
  // Only the path is built here. The file must not exist while the table runs, because the "run
  // hi" and "logout" rows expect it to be missing.
  std::string file = home.Join(".skarnolith/config.toml");
  // Failures print "Error: " on standard error and exit with 1. The "run hi" row also writes to
  // standard output, so both streams are compared in full.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-V"}, 0, "skarnolith 0.1.6\n", ""},
      {{"help", "resume"}, 0, UsageText("resume") + "\n", ""},
      {{"-h"}, 0, UsageText("") + "\n", ""},
      {{"run", "-h"}, 0, UsageText("run") + "\n", ""},
      {{"help", "nope"}, 1, "", "Error: unrecognized subcommand `nope`\n"},
      {{"version"}, 1, "", "Error: unrecognized subcommand `version`\n"},
      {{"run", "a", "b"}, 1, "", "Error: usage: skarnolith run <prompt>\n"},
      {{"--debug", "git"}, 1, "", "Error: unrecognized subcommand `git`\n"},
      {{"logout", "now"}, 1, "", "Error: unexpected argument `now`\n"},
      {{"run", "hi"}, 1, "No config found at " + file + ".\n", "Error: run: skarnolith login --profile <aws-profile>\n"},
      {{"logout"}, 0, "No stored config found at " + file + "\n", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunCommand(argv, env);
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(r.status, c.status) << joined << r.err;
    EXPECT_EQ(r.out, c.out) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
  }
  // Written only after the table, so that the first logout below has a file to remove and the
  // second finds none.
  home.Write(".skarnolith/config.toml", "api_key = \"k\"\n");
  auto first = RunCommand({bin, "logout"}, env);
  EXPECT_EQ(first.out, "Logged out. Removed " + file + "\n");
  auto second = RunCommand({bin, "logout"}, env);
  EXPECT_EQ(second.out, "No stored config found at " + file + "\n");
}

}  // namespace
}  // namespace skarnolith::cli
