// The `git` and `board` commands of the program against the stand-in controller.
#include <gtest/gtest.h>

#include "gitremote/controller_fixture.h"
#include "platform/http.h"
#include "platform/json.h"

namespace skarnolith::gitremote {
namespace {

using skarnolith::testing::CommandResult;
using skarnolith::testing::ProgramPath;
using skarnolith::testing::RunCommand;
using skarnolith::testing::ScopedEnv;

// Member order matters here: certs reads controller.cert, so the controller has to be constructed
// first. The SSL_CERT_FILE set by certs is for the test process itself, which makes its own HTTPS
// request in accepted(); the program under test gets its environment from run().
class Commands : public ::testing::Test {
 protected:
  testing::Controller controller;
  ScopedEnv certs{"SSL_CERT_FILE", controller.cert};

  // Without a cwd the program runs in the temporary directory, which has no Git origin, so
  // commands that need a checkout fail there unless the test passes one.
  CommandResult run(std::vector<std::string> args, const std::string& input = "", const std::string& cwd = "",
                    std::vector<std::string> env = {}) {
    args.insert(args.begin(), ProgramPath());
    auto e = controller.Env();
    e.push_back("HOME=" + controller.tmp.path());
    for (const auto& extra : env) {  // an override replaces the controller's entry of the same name
      // For "SKARNOLITH_GIT_KEY=/nonexistent/key" the name is SKARNOLITH_GIT_KEY. Comparing with
      // the "=" appended spares entries whose names merely begin with the same text, and erasing
      // before appending leaves one value for the name.
      std::string name = extra.substr(0, extra.find('='));
      std::erase_if(e, [&](const std::string& x) { return x.starts_with(name + "="); });
      e.push_back(extra);
    }
    return RunCommand(args, e, input, cwd.empty() ? controller.tmp.path() : cwd);
  }
  // The action objects the controller accepted, oldest first.
  platform::Json accepted() {
    // Asks the controller what it recorded instead of trusting the program's output. If the
    // request fails, the expectation reports it and the caller gets a default Json.
    platform::HttpClient http;
    platform::HttpRequest r;
    r.URL = controller.Endpoint("/requests");
    auto answer = http.Do(platform::Context::Background(), r);
    EXPECT_TRUE(answer);
    return answer ? *platform::ParseJSON(answer->Body) : platform::Json();
  }
  // Only the origin URL matters to the commands under test, so the repository stays empty and
  // nothing is fetched.
  std::string checkout(const std::string& origin) {
    std::string dir = controller.tmp.Join("checkout");
    RunCommand({"git", "init", "-q", dir});
    RunCommand({"git", "-C", dir, "remote", "add", "origin", origin});
    return dir;
  }
};

TEST_F(Commands, GitFamily) {
  // With no process, Endpoint() falls back to port 0 and the calls below would fail for that
  // reason alone, so stop here.
  ASSERT_TRUE(controller.proc);
  auto who = run({"git", "whoami"});
  EXPECT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(who.out, "{\n  \"user\": \"valdra-user-007\"\n}\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string error;
  };
  // Errors are matched as prefixes, which leaves room for a system reason after "read lab SSH
  // identity: ". The two "repos extra" rows differ only in the key: with a missing key the
  // identity error wins, so the identity is loaded before stray arguments are refused.
  const Case cases[] = {
      {{"git"}, {}, "usage: skarnolith git <repos|create NAME|invite USER|revoke USER|whoami|enroll ID|remote-helper ...|install>"},
      {{"git", "repos", "extra"}, {}, "unexpected arguments"},
      {{"git", "repos", "extra"}, {"SKARNOLITH_GIT_KEY=/nonexistent/key"}, "read lab SSH identity: "},
      {{"git", "create"}, {}, "provide a repository name or enrollment ID"},
      {{"git", "invite"}, {}, "provide a username"},
      {{"git", "invite", "bob"}, {}, "current checkout needs a Skarnolith origin"},
      {{"git", "frob"}, {}, "unknown Git command"},
      {{"git", "remote-helper"}, {}, "usage: git-remote-mfen <repository> [<url>]"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, "", "", c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_TRUE(r.err.starts_with("Error: " + c.error)) << r.err;
  }

  auto created = run({"git", "create", "fresh"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("\"repo\": \"valdra/valdra-user-007/fresh\""), std::string::npos) << created.out;
  std::string dir = checkout("skarnolith::skarnolith://valdra/valdra-user-007/demo");
  auto invited = run({"git", "invite", "valdra-user-008"}, "", dir);
  EXPECT_EQ(invited.status, 0) << invited.err;
  // The list is oldest first, so back() is the invite just sent. Comparing the whole object also
  // catches unexpected extra fields.
  EXPECT_EQ(accepted().back(), platform::Json({{"action", "invite"}, {"repo", "valdra/valdra-user-007/demo"}, {"user", "valdra-user-008"}}));
}

TEST_F(Commands, InstallWritesHelperScriptsOnce) {
  std::string bin = controller.tmp.Join("bin");
  std::vector<std::string> env{"SKARNOLITH_GIT_BIN=" + bin};
  auto first = run({"git", "install"}, "", "", env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Git helpers installed in " + bin + "; ensure it is on PATH.\n");
  std::string script = skarnolith::testing::ReadFileOrEmpty(bin + "/git-remote-skarnolith");
  // Only the two ends of the script are fixed, because the path between them depends on where the
  // program was built. The opening quote followed by a slash shows that the path is absolute and
  // quoted for the shell.
  EXPECT_TRUE(script.starts_with("#!/bin/sh\nexec '/")) << script;
  EXPECT_TRUE(script.ends_with("' git remote-helper \"$@\"\n")) << script;
  EXPECT_NE(skarnolith::testing::ReadFileOrEmpty(bin + "/git-invite").find(" git invite \"$@\""), std::string::npos);
  // Different content in one helper lets the second install show that it leaves an existing file
  // alone while still reporting success.
  controller.tmp.Write("bin/git-revoke", "kept\n");
  auto second = run({"git", "install"}, "", "", env);
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(bin + "/git-revoke"), "kept\n");
  EXPECT_EQ(skarnolith::testing::ReadFileOrEmpty(bin + "/git-remote-skarnolith"), script);
}

TEST_F(Commands, BoardShapesTheAction) {
  ASSERT_TRUE(controller.proc);
  const std::string repo = "valdra/valdra-user-007/demo";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    platform::Json board;  // expected, with "requestId": true standing for a generated key
  };
  // The rows cover one and two dashes, "--repo=value" and "--repo value", and JSON on standard
  // input. A flag beats the JSON (title "y" over "x"), the subcommand beats a JSON "op", an id of
  // 0 is still sent, and a given requestId is kept as it is. "list" gets no requestId.
  const Case cases[] = {
      {{"board", "list", "--repo", repo}, "", {{"op", "list"}}},
      {{"board", "take", "-id", "7", "--repo=skarnolith://" + repo}, "", {{"op", "take"}, {"id", 7}, {"requestId", true}}},
      {{"board", "edit", "--json", "--title", "y", "--repo", repo}, "{\"id\": 3, \"title\": \"x\"}",
       {{"op", "edit"}, {"id", 3}, {"title", "y"}, {"requestId", true}}},
      {{"board", "move", "--request-id", "not-checked", "--after", "0", "--lane", "done", "--repo", repo}, "",
       {{"op", "move"}, {"afterId", 0}, {"lane", "done"}, {"requestId", "not-checked"}}},
      {{"board", "comment", "--json", "--repo", repo}, "{\"requestId\": \"mine\", \"op\": \"other\"}",
       {{"op", "comment"}, {"requestId", "mine"}}},
      {{"board", "reset", "--confirm", "--agent", "--repo", repo}, "",
       {{"op", "reset"}, {"confirm", true}, {"agent", true}, {"requestId", true}}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
    auto sent = accepted().back();
    EXPECT_EQ(sent["action"], "board");
    EXPECT_EQ(sent["repo"], repo);
    auto board = sent["board"];
    // A generated key differs on each run, so its type and length are checked and it is then
    // replaced by the placeholder true. The "list" row skips this step, so a requestId sent there
    // would fail the comparison below.
    if (c.board.contains("requestId") && c.board["requestId"] == true) {
      ASSERT_TRUE(board["requestId"].is_string());
      EXPECT_EQ(board["requestId"].get<std::string>().size(), 32u);
      board["requestId"] = true;
    }
    EXPECT_EQ(board, c.board) << c.args[1];
  }
  auto list = run({"board", "create", "--title", "<b>&", "--repo", repo});
  EXPECT_NE(list.out.find("\"title\":\"\\u003cb\\u003e\\u0026\""), std::string::npos) << list.out;

  // A bare "board" is a request for help: usage goes to standard output with status 0, whereas a
  // bare "git" fails with status 1.
  auto usage = run({"board"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage: skarnolith board <list|get|"));
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"board", "frob"}, "unknown board command"},
      {{"board", "list", "stray", "--repo", repo}, "unexpected board arguments"},
      {{"board", "list"}, "provide --repo or run inside a checkout with a Skarnolith origin"},
      {{"board", "list", "--repo", "valdra/nobody/x"}, "invalid repository URL"},
  };
  for (const auto& [args, error] : refused) {
    auto r = run(args, "", "", {"SKARNOLITH_GIT_KEY=/nonexistent/key"});  // refused before the identity is needed
    EXPECT_EQ(r.status, 1) << error;
    EXPECT_TRUE(r.err.starts_with("Error: " + error)) << r.err;
  }
}

}  // namespace
}  // namespace skarnolith::gitremote
