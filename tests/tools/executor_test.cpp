/*
 * Drives the Executor the way a model does: a tool name and JSON arguments go in, and the tests
 * check the JSON answer, the questions recorded in asked and what happened to files, sessions and
 * connections. The fixture's cfg, goals and processes outlive a single Executor, so building
 * another one stands for a new turn or a change of mode. Set answer before the call it is to
 * decide. The network and Plan mode tests cover two layers, the reading of the command text before
 * it starts and the confinement of the running process, and the second depends on what the kernel
 * offers.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process/confine.h"
#include "process/manager.h"
#include "security/command_rules.h"
#include "security/paths.h"
#include "support/confine_support.h"
#include "support/fixture_process.h"
#include "tools/args.h"
#include "tools/catalogue.h"
#include "tools_fixture.h"

namespace skarnolith::tools {
namespace {

using platform::Json;

TEST(Catalogue, ModesAndOrder) {
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());  // neither the AWS command-line interface nor python3
  model::Config cfg;
  EXPECT_EQ(Names(Specs(model::kModeDefault, &cfg)),
            (std::vector<std::string>{"exec_command", "write_stdin", "read_file", "write_file", "replace_in_file",
                                      "list_files", "get_goal", "create_goal", "update_goal"}));
  // Plan mode takes away write_file and replace_in_file and keeps the rest in the same order. A
  // null configuration is accepted.
  EXPECT_EQ(Names(Specs(model::kModePlan, nullptr)),
            (std::vector<std::string>{"exec_command", "write_stdin", "read_file", "list_files", "get_goal",
                                      "create_goal", "update_goal"}));
  // Every tool takes a reason and lists it first among the required arguments, so the schema of a
  // new tool has to do the same.
  for (const auto& s : Specs(model::kModeDefault, &cfg)) {
    EXPECT_EQ(s["type"], "function");
    EXPECT_EQ(s["parameters"]["required"][0], "reason");
    EXPECT_EQ(s["parameters"]["additionalProperties"], false);
    EXPECT_EQ(s["parameters"]["properties"]["reason"]["type"], "string");
  }
  // The indexes follow the order checked above: 2 is read_file, 3 is write_file and 7 is
  // create_goal. Inserting a tool before them shifts these lines.
  auto specs = Specs(model::kModeDefault, &cfg);
  EXPECT_EQ(specs[2]["parameters"]["properties"]["max_bytes"], Json({{"type", "integer"}, {"minimum", 1}, {"maximum", 32000}}));
  EXPECT_EQ(specs[3]["parameters"]["required"], Json({"reason", "path", "content"}));
  EXPECT_EQ(specs[7]["parameters"]["properties"]["reason"]["description"], "Short narration of this goal operation.");
}

TEST(Arguments, LenientReaders) {
  // integer() does not fail. Fractions are cut towards zero (3.9 gives 3, -2.7 gives -2), a string
  // or a boolean gives the fallback even if it looks like a number, and the largest unsigned
  // 64-bit value is held at INT64_MAX instead of wrapping to a negative one.
  Json args = {{"i", 7}, {"f", 3.9}, {"n", -2.7}, {"s", "12"}, {"b", true}, {"big", 18446744073709551615ULL}};
  EXPECT_EQ(integer(args, "i", 1), 7);
  EXPECT_EQ(integer(args, "f", 1), 3);
  EXPECT_EQ(integer(args, "n", 1), -2);
  EXPECT_EQ(integer(args, "s", 1), 1);
  EXPECT_EQ(integer(args, "b", 1), 1);
  EXPECT_EQ(integer(args, "missing", 5), 5);
  EXPECT_EQ(integer(args, "big", 0), INT64_MAX);
  using std::chrono::milliseconds;
  // The fallback is 1000 ms and the range 250 to 30000. So 10 is raised to 250, 60000 lowered to
  // 30000 and "soon" replaced by 1000. Zero is let through as it is and not raised to the minimum,
  // which gives callers a way to ask for no wait.
  struct Case {
    Json v;
    milliseconds want;
  } yields[] = {{0, milliseconds(0)},         {10, milliseconds(250)}, {60000, milliseconds(30000)},
                {"soon", milliseconds(1000)}, {1500, milliseconds(1500)}};
  for (const auto& c : yields) EXPECT_EQ(DurationMS(Json{{"y", c.v}}, "y", 1000, 250, 30000), c.want);
}

TEST(Arguments, FailureHints) {
  const platform::ErrorId* kPlain = nullptr;
  struct Case {
    std::string tool;
    Json args;
    // An empty hint means that the answer must not have the key at all. For write_file the hint
    // depends on the message: if the content is missing it repeats the path from the arguments,
    // escaped for JSON, or <path> if there was none.
    std::string message, hint;
    // This id, not the wording, tells a refusal from an ordinary failure. A null id leaves the
    // hint in place.
    const platform::ErrorId* id;
  } cases[] = {
      {"write_file", Json{{"path", "a \"b\".txt"}}, "missing required string argument: content or text or body",
       "Retry write_file with both required fields exactly like {\"path\":\"a \\\"b\\\".txt\",\"content\":\"<complete "
       "UTF-8 file contents>\"}. Do not call write_file with only path.",
       kPlain},
      {"write_file", Json::object(), "missing required string argument: content or text or body",
       "Retry write_file with both required fields exactly like {\"path\":\"<path>\",\"content\":\"<complete UTF-8 "
       "file contents>\"}. Do not call write_file with only path.",
       kPlain},
      {"write_file", Json::object(), "missing required string argument: path",
       "Retry write_file with both required fields: path and content.", kPlain},
      {"exec_command", Json::object(), "no command given", "Retry exec_command with the required command string.",
       kPlain},
      {"write_stdin", Json::object(), "missing required integer argument: session_id",
       "Retry write_stdin with the session_id returned by exec_command.", kPlain},
      {"read_file", Json::object(), "missing required string argument: path", "", kPlain},
      // A refusal gets no hint that would contradict it, whatever its words.
      {"exec_command", Json{{"cmd", "curl x"}},
       "shell command denied once by local approval policy. Do not retry equivalent permission requests unless the "
       "user explicitly asks.",
       "", &security::kRefused},
      {"exec_command", Json{{"cmd", "curl x"}}, "network access denied by remembered local policy for https://x", "",
       &security::kRefused},
      {"exec_command", Json{{"cmd", "ls"}, {"workdir", "/etc"}}, "filesystem access denied once by local approval policy",
       "", &security::kRefused},
      {"write_file", Json{{"path", ".git/config"}}, "path `.git/config` is inside a protected subpath and remains read-only",
       "", &security::kRefused},
      {"write_file", Json{{"path", "/etc/x"}}, "path `/etc/x` is outside the allowed workspace roots", "",
       &security::kOutsideRoots},
      {"write_stdin", Json{{"session_id", 3}}, "session 3 was started before Plan mode and is not confined by it", "",
       &process::kNotConfinedByPlan},
      // An error of the system that happens to read like a refusal is not one: the hint still comes.
      {"exec_command", Json::object(), "command: permission denied", "Retry exec_command with the required command string.",
       kPlain},
  };
  for (const auto& c : cases) {
    auto j = *platform::ParseJSON(ToolFailure(c.tool, c.args, platform::Error(c.message, c.id)));
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["error"], c.message);
    if (c.hint.empty()) {
      EXPECT_FALSE(j.contains("hint")) << c.tool << ": " << c.message;
    } else {
      EXPECT_EQ(j["hint"], c.hint) << c.tool << ": " << c.message;
    }
  }
  // The less-than sign is written as an escape, and keys are in alphabetical order, so error comes
  // before ok.
  EXPECT_EQ(fail("x<y"), "{\"error\":\"x\\u003cy\",\"ok\":false}");
}

class ExecutorTest : public ToolsTest {};

TEST_F(ExecutorTest, PlanModeRefusesMutation) {
  ExecutorOptions plan = Options();
  plan.Mode = model::kModePlan;
  Executor ex(std::move(plan));
  // ls alone would be harmless; it is the redirection that makes the command count as mutating.
  // The missing file afterwards shows that the shell was not started first and judged later.
  auto r = Call(ex, "exec_command", {{"cmd", "ls > x"}});
  EXPECT_EQ(r["ok"], false);
  std::string err = r["error"];
  EXPECT_TRUE(err.starts_with("Plan mode blocked this shell command because it appears mutating: ")) << err;
  EXPECT_NE(err.find("shell redirection can write files"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(work.Join("x")));
  // Without any arguments the answer is still about Plan mode and not about a missing path, so the
  // mode is checked before the arguments are read.
  auto w = Call(ex, "write_file", Json::object());
  EXPECT_EQ(w["error"], "Plan mode permits non-mutating exploration only. Switch to /code before editing files.");
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "echo hi"}})["ok"], true);
}

TEST_F(ExecutorTest, EarlyRefusalsAndUnknownTools) {
  Executor ex = Make();
  // The context has ended before the call, so list_files, which would otherwise succeed with no
  // arguments, has to give the context's error.
  auto ended = platform::Context::WithCancel(platform::Context::Background());
  ended.Cancel();
  auto r = *platform::ParseJSON(ex.Execute(ended, {"c", "list_files", Json::object()}));
  EXPECT_EQ(r["error"], "context canceled");
  EXPECT_EQ(Call(ex, "frobnicate", Json::object())["error"], "unknown local tool `frobnicate`");
  // An Executor can be built without a goal store. The goal tools then answer with an error, while
  // the remaining tools do not need it.
  ExecutorOptions no_goals = Options();
  no_goals.Goals = nullptr;
  Executor without(std::move(no_goals));
  EXPECT_EQ(Call(without, "get_goal", Json::object())["error"], "goal state unavailable");
}

TEST_F(ExecutorTest, NetworkDecisions) {
  // echo merely prints the address, so the test makes no connection. The address in the command
  // text is enough for the analysis to name a target.
  const std::string fetch = "echo https://api.alpha.test/x";
  // "default" mode allows the network without asking.
  {
    Executor ex = Make();
    auto r = Call(ex, "exec_command", {{"cmd", fetch}});
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_TRUE(asked.empty());
  }
  // "gapped" asks, with the targets.
  Executor ex = Make("gapped");
  auto r = Call(ex, "exec_command", {{"cmd", fetch}});
  EXPECT_EQ(r["ok"], true) << r;
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "network access");
  EXPECT_EQ(asked[0].Reason, "network access requires approval");
  EXPECT_EQ(asked[0].Workdir, work.path());
  ASSERT_EQ(asked[0].NetworkTargets.size(), 1u);
  EXPECT_EQ(asked[0].NetworkTargets[0].Host, "api.alpha.test");
  // The prefix offered for remembering is the program name without its arguments.
  EXPECT_EQ(asked[0].SuggestedPrefix, (std::vector<std::string>{"echo"}));

  // AllowDomain stores the parent domain in both lists, and it survives a reload of the file.
  asked.clear();
  answer = ApprovalDecision::AllowDomain;
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch}})["ok"], true);
  // The first label of api.alpha.test gives way to a wildcard, and the scheme stays, so the rule
  // covers sibling hosts over https.
  model::NetworkApprovalRule wildcard{"Allow", "https", "*.alpha.test"};
  EXPECT_EQ(cfg.NetworkApprovalRules, std::vector<model::NetworkApprovalRule>{wildcard});
  EXPECT_EQ(cfg.ProjectProfiles[work.path()].NetworkApprovalRules, std::vector<model::NetworkApprovalRule>{wildcard});
  auto reloaded = config::LoadForProfile("");
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(reloaded->NetworkApprovalRules, std::vector<model::NetworkApprovalRule>{wildcard});

  // The remembered rule answers without a prompt; a second host still needs a decision.
  asked.clear();
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch}})["ok"], true);
  EXPECT_TRUE(asked.empty());
  answer = ApprovalDecision::AllowOnce;
  // This command names two hosts. The stored wildcard covers the first, other.test is still
  // undecided, and the command as a whole causes one question.
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch + " https://other.test"}})["ok"], true);
  EXPECT_EQ(asked.size(), 1u);

  // A matching Deny wins over any Allow.
  cfg.NetworkApprovalRules.push_back({"Deny", "https", "api.alpha.test"});
  // The rule was added to cfg after the Executor was built and already applies, although the
  // wildcard Allow for the same host is still in the list.
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch}})["error"],
            "network access denied by remembered local policy for https://api.alpha.test");

  // DenyAlways remembers; the next identical command fails at once.
  asked.clear();
  answer = ApprovalDecision::DenyAlways;
  std::string other = "echo ssh://git.example.test/repo";
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", other}})["error"],
            "network access denied and remembered by local approval policy. Do not retry equivalent network requests "
            "unless the user explicitly asks");
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", other}})["error"],
            "network access denied by remembered local policy for ssh://git.example.test");
  // Two attempts, one question: the second was answered by the rule that DenyAlways had stored.
  EXPECT_EQ(asked.size(), 1u);

  answer = ApprovalDecision::DenyOnce;
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "curl https://third.test"}})["error"],
            "shell command denied once by local approval policy. Do not retry equivalent permission requests unless "
            "the user explicitly asks.");
}

TEST_F(ExecutorTest, GappedWithoutApproverAndDenyPolicy) {
  Executor ex = Make("gapped", false);
  // With nobody to ask, the reason for the question becomes the error, and the command does not
  // run.
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "curl https://example.invalid"}})["error"], "network access requires approval");
  ExecutorOptions deny = Options("gapped", false);
  // A deny policy settles the matter by itself, with a message that differs from the one for a
  // missing approver.
  deny.Policy.NetworkPolicy = "deny";
  Executor denied(std::move(deny));
  EXPECT_EQ(Call(denied, "exec_command", {{"cmd", "curl https://example.invalid"}})["error"],
            "network access denied by local policy");
  // Deleting files reaches no network and asks nothing, in every mode.
  work.Write("victim/file", "x");
  for (const char* mode : {"default", "gapped", "yolo", "automatic-arbitrage"}) {
    // Written again in each round, because the command of the previous round has deleted it.
    work.Write("victim/file", "x");
    Executor e = Make(mode, false);
    EXPECT_EQ(Call(e, "exec_command", {{"cmd", "rm -rf victim"}})["ok"], true) << mode;
    EXPECT_FALSE(std::filesystem::exists(work.Join("victim"))) << mode;
  }
}

TEST_F(ExecutorTest, WorkdirAndReport) {
  Executor ex = Make();
  std::filesystem::create_directory(work.Join("sub"));
  // The answer gives the directory twice, as the caller wrote it and as an absolute path. The exit
  // status 3 is reported in exit_code next to the output printed before it.
  auto r = Call(ex, "exec_command", {{"cmd", "pwd; exit 3"}, {"workdir", "sub"}});
  EXPECT_EQ(r["workdir"], "sub");
  EXPECT_EQ(r["resolved_workdir"], work.Join("sub"));
  EXPECT_EQ(r["exit_code"], 3);
  EXPECT_EQ(r["output"], work.Join("sub") + "\n");
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "true"}, {"workdir", "nope"}})["error"], "working directory does not exist");
  EXPECT_EQ(Call(ex, "exec_command", Json::object())["error"], "missing required string argument: cmd");

  // A working directory outside the writable roots asks for a filesystem write first.
  answer = ApprovalDecision::DenyOnce;
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "true"}, {"workdir", outside.path()}})["error"],
            "filesystem access denied once by local approval policy");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "filesystem access");
  // true writes nothing, but the question is about writing all the same: the directory a command
  // runs in needs write access whatever the command is.
  EXPECT_TRUE(asked[0].Write);
  EXPECT_EQ(asked[0].Reason, "write path is outside configured writable roots");
  EXPECT_EQ(asked[0].SuggestedRoot, outside.path());
}

TEST_F(ExecutorTest, PlanModeCommandsTheAnalysisMissesChangeNothing) {
  testing::OutsideTemp root;
  ExecutorOptions plan = Options();
  // Options() describes the usual workspace, so the policy is rebuilt to make root the workspace
  // instead.
  plan.Policy = security::BuildPolicy(cfg, root.path());
  plan.Mode = model::kModePlan;
  Executor ex(std::move(plan));
  std::ofstream(root.Join("keep")) << "kept";
  // Eight commands that would create made by different routes: a new line, a background job, a
  // group, another interpreter, a here-document, a substitution, a wrapper program and a pipe into
  // tee. Some may be caught by reading the text and others only while running.
  for (std::string cmd : std::vector<std::string>{"echo plan\ntouch made", "true & touch made; wait", "{ touch made; }",
                                "python3 -c 'open(\"made\",\"w\")'", "sh <<EOF\ntouch made\nEOF",
                                "x=$(touch made)", "timeout 5 touch made", "cat keep | tee made"}) {
    Json r = Call(ex, "exec_command", {{"cmd", cmd}});
    // What is expected depends on both layers. If the analysis finds nothing and the kernel has
    // Landlock, the command runs confined and returns output; without Landlock it must be refused,
    // since nothing would hold it back. The file must be missing in each case.
    if (security::PlanMutationReason(cmd).empty() && process::LandlockABI() > 0) {
      EXPECT_TRUE(r.contains("output")) << cmd << ": " << r;
    } else if (process::LandlockABI() == 0) {
      EXPECT_EQ(r["ok"], false) << cmd << ": " << r;
    }
    EXPECT_FALSE(std::filesystem::exists(root.Join("made"))) << cmd << ": " << r;
  }
  EXPECT_EQ(testing::ReadFileOrEmpty(root.Join("keep")), "kept");
  // Reading still works.
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "cat keep"}})["output"], "kept");
}

TEST_F(ExecutorTest, GappedCommandsWithoutANetworkDecisionGetNoNetwork) {
  // Accepts connections and counts them, which shows whether a command got through, whatever it
  // printed or returned.
  testing::Listener server;
  // /dev/tcp is bash's own; without SHELL commands would run in /bin/sh, which may not be bash.
  testing::ScopedEnv shell{"SHELL", "/bin/bash"};
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server.port());
  Executor ex = Make("gapped");
  // The analysis sees no network use here, so nothing is asked, and nothing reaches the server.
  for (const std::string& cmd : {connect, "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                             std::to_string(server.port()) + "))'"}) {
    Json r = Call(ex, "exec_command", {{"cmd", cmd}});
    // The default of 0 makes an answer without exit_code fail this check, so a command that is
    // still running or was refused does not count as one that tried and failed.
    EXPECT_NE(r.value("exit_code", 0), 0) << r;
    EXPECT_EQ(server.Accepted(), 0) << cmd;
  }
  EXPECT_TRUE(asked.empty());
  // Approving the host a comment names does not open the network to the program: it never asked the proxy.
  answer = ApprovalDecision::AllowOnce;
  Json r = Call(ex, "exec_command", {{"cmd", connect + " # " + url}});
  EXPECT_NE(r.value("exit_code", 0), 0) << r;
  // The comment with the address is what caused the question; the connection itself is no more
  // possible than before.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(server.Accepted(), 0);
  // In the default mode commands are not confined.
  Executor open = Make("default");
  EXPECT_EQ(Call(open, "exec_command", {{"cmd", connect}})["exit_code"], 0);
  // The same command as above now connects, so the earlier failures were due to the confinement
  // and not to a mistake in the command.
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ExecutorTest, GappedCommandsReachOnlyWhatEachConnectionWasAllowed) {
  if (!process::NetworkIsolationAvailable()) GTEST_SKIP() << "no network namespaces here";
  auto server = testing::FixtureProcess::Start({"python3", testing::FixturePath("loopback_server.py")});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  testing::Listener trap;  // nothing may connect here
  testing::ScopedEnv shell{"SHELL", "/bin/bash"};
  const std::string port = std::to_string((*server)->port()), trap_port = std::to_string(trap.port());
  // Lets a command that mentions allowed.test start without a question. The later parts use this
  // to reach the decisions made per connection.
  cfg.NetworkApprovalRules.push_back({"Allow", "https", "allowed.test"});
  Executor ex = Make("gapped");

  // An approved host is reached through the proxy; the question came once, with the command.
  // Loopback is left to each namespace's own (no_proxy); these commands ask the proxy for this machine's
  // loopback, where the test's server stands in for an outside host.
  const std::string via_proxy = "no_proxy= NO_PROXY= ";
  // curl gives up after 10 seconds and the call waits up to 20, so the command has ended and
  // exit_code is present in the first answer.
  Json r = Call(ex, "exec_command",
                {{"cmd", via_proxy + "curl -s --max-time 10 http://127.0.0.1:" + port + "/echo"}, {"yield_time_ms", 20000}});
  EXPECT_EQ(r["exit_code"], 0) << r;
  EXPECT_NE(r.value("output", "").find("\"path\": \"/echo\""), std::string::npos) << r;
  EXPECT_EQ(asked.size(), 1u);
  // So is one over HTTPS, through the proxy's tunnel. The certificate lies in the workspace: the command's
  // temporary directories are its own.
  auto tls = testing::FixtureProcess::Start({"python3", testing::FixturePath("loopback_server.py"), "--tls", work.path()});
  ASSERT_TRUE(tls.has_value()) << tls.error().message();
  Json secure = Call(ex, "exec_command",
                     {{"cmd", via_proxy + "curl -s --max-time 10 --cacert cert.pem https://127.0.0.1:" +
                                  std::to_string((*tls)->port()) + "/echo"},
                      {"yield_time_ms", 20000}});
  EXPECT_EQ(secure["exit_code"], 0) << secure;
  EXPECT_NE(secure.value("output", "").find("\"path\": \"/echo\""), std::string::npos) << secure;
  ASSERT_EQ(asked.size(), 2u);
  // Searched rather than compared as a whole, because the check needs this one target to be among
  // those asked about.
  const auto& targets = asked[1].NetworkTargets;
  EXPECT_NE(std::find(targets.begin(), targets.end(), security::NetworkTarget{"https", "127.0.0.1"}), targets.end());

  // However a command spells its way to an unapproved host, it does not get there: a program that asks the proxy
  // is put to the approver per connection (and refused here), the others have no network at all.
  asked.clear();
  answer = ApprovalDecision::DenyOnce;
  // Gives the analysis a host that is already allowed, so each command below starts and its real
  // destination comes up at run time.
  const std::string comment = " # https://allowed.test/x";
  for (const std::string& cmd : {
           via_proxy + "python3 -c \"import urllib.request as u; u.urlopen('ht'+'tp://127.0.0.1:" + trap_port +
               "/', timeout=5)\"" + comment,
           "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + trap_port + "), timeout=5)'" + comment,
           "exec 3<>/dev/tcp/127.0.0.1/" + trap_port + comment,
       }) {
    Json denied = Call(ex, "exec_command", {{"cmd", cmd}, {"yield_time_ms", 20000}});
    EXPECT_NE(denied.value("exit_code", 0), 0) << cmd << ": " << denied;
  }
  // One question for three commands: just the first went to the proxy, which can ask.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "network access");
  // The reason names the port for the person deciding, while the target in the next line has
  // scheme and host alone.
  EXPECT_NE(asked[0].Reason.find("connects to http://127.0.0.1:" + trap_port), std::string::npos) << asked[0].Reason;
  EXPECT_EQ(asked[0].NetworkTargets, (std::vector<security::NetworkTarget>{{"http", "127.0.0.1"}}));

  // A terminal session started by a command that names only the allowed host gets no more than that later.
  Json session = Call(ex, "exec_command", {{"cmd", "echo https://allowed.test/; exec bash --norc -i"}, {"tty", true},
                                           {"yield_time_ms", 250}});
  ASSERT_TRUE(session["session_id"].is_number()) << session;
  Json typed = Call(ex, "write_stdin", {{"session_id", session["session_id"]},
                                        {"chars", "exec 3<>/dev/tcp/127.0.0.1/" + trap_port + " && echo CONNECTED; exit\n"},
                                        {"yield_time_ms", 20000}});
  // The terminal echoes the typed line, so CONNECTED is in the output in any case, but there it is
  // followed by a semicolon. Printed by echo it would be followed by a carriage return, since a
  // terminal turns a newline into CR LF.
  EXPECT_EQ(typed.value("output", "").find("CONNECTED\r"), std::string::npos) << typed;
  EXPECT_EQ(trap.Accepted(), 0);

  // An Always answer to a connection is remembered, and the next command (of this turn or the next) uses it.
  asked.clear();
  answer = ApprovalDecision::AllowAlways;
  // The address is again put together at run time, so the rule has to come from the connection and
  // not from the command text.
  const std::string fetch = via_proxy + "python3 -c \"import urllib.request as u; print(u.urlopen('ht'+'tp://127.0.0.1:" +
                            port + "/echo', timeout=10).status)\"";
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch}, {"yield_time_ms", 20000}})["output"], "200\n");
  EXPECT_EQ(asked.size(), 1u);
  model::NetworkApprovalRule remembered{"Allow", "http", "127.0.0.1"};
  // Counted to show that the answer was stored once, without a duplicate.
  EXPECT_EQ(std::count(cfg.NetworkApprovalRules.begin(), cfg.NetworkApprovalRules.end(), remembered), 1);
  asked.clear();
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", fetch}, {"yield_time_ms", 20000}})["output"], "200\n");
  // A second Executor on the same cfg stands for the next turn. It finds the stored rule, so asked
  // stays empty for both repeats.
  Executor next = Make("gapped");
  EXPECT_EQ(Call(next, "exec_command", {{"cmd", fetch}, {"yield_time_ms", 20000}})["output"], "200\n");
  EXPECT_TRUE(asked.empty());
}

TEST_F(ExecutorTest, DenyRulesHoldHoweverTheHostIsSpelled) {
  if (!process::NetworkIsolationAvailable()) GTEST_SKIP() << "no network namespaces here";
  testing::Listener server;
  testing::ScopedEnv shell{"SHELL", "/bin/bash"};
  const std::string port = std::to_string(server.port());
  // A Deny rule changes the default mode as well: while one exists, commands whose hosts cannot be
  // read lose the network, as the second loop shows.
  cfg.NetworkApprovalRules.push_back({"Deny", "http", "127.0.0.1"});
  Executor ex = Make("default");
  const std::string refused = "network access denied by remembered local policy for ";
  // Spellings the analysis reads are refused before anything runs.
  for (const std::string host : {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "0", "0.0.0.0", "localhost", "127.1"}) {
    Json r = Call(ex, "exec_command", {{"cmd", "curl -s http://" + host + ":" + port + "/"}});
    EXPECT_TRUE(r.value("error", "").starts_with(refused)) << host << ": " << r;
  }
  // Hosts the analysis cannot read run without network.
  for (const std::string& cmd : {"H=127.0.0.1; curl -s --max-time 5 http://$H:" + port + "/",
                                 "no_proxy= NO_PROXY= python3 -c \"import urllib.request as u; u.urlopen('ht'+'tp://localhost:" +
                                     port + "/', timeout=5)\"",
                                 "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + port + "))'",
                                 "exec 3<>/dev/tcp/127.0.0.1/" + port + " # https://allowed.test/"}) {
    // These give no readable target or a misleading one: a shell variable, an address joined at
    // run time, a plain socket, and a comment naming another host.
    Json r = Call(ex, "exec_command", {{"cmd", cmd}, {"yield_time_ms", 20000}});
    EXPECT_NE(r.value("exit_code", 0), 0) << cmd << ": " << r;
  }
  // So does a terminal session, whatever is typed into it later.
  Json session = Call(ex, "exec_command", {{"cmd", "exec bash --norc -i"}, {"tty", true}, {"yield_time_ms", 250}});
  ASSERT_TRUE(session["session_id"].is_number()) << session;
  Json typed = Call(ex, "write_stdin", {{"session_id", session["session_id"]},
                                        {"chars", "exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo CONNECTED; exit\n"},
                                        {"yield_time_ms", 20000}});
  EXPECT_EQ(typed.value("output", "").find("CONNECTED\r"), std::string::npos) << typed;
  // Taken after the commands and the terminal session, so the zero covers all of them.
  EXPECT_EQ(server.Accepted(), 0);
  // Without a Deny rule the default mode leaves the network open.
  cfg.NetworkApprovalRules.clear();
  // The same Executor is used: clearing the rules in cfg is enough to lift the confinement for the
  // next command.
  EXPECT_EQ(Call(ex, "exec_command", {{"cmd", "exec 3<>/dev/tcp/127.0.0.1/" + port}})["exit_code"], 0);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST_F(ExecutorTest, SecretsAreRedactedFromAnswers) {
  const std::string secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const std::string token = "FwoGZXIvYXdzEXAMPLESESSIONTOKEN+abc/def==";
  // Not part of cfg. It has to be found in the environment that the process inherited, so
  // redaction cannot rely on the configured keys alone.
  const std::string inherited = "InheritedSecretValueFromTheEnvironment01";
  cfg.AWSAccessKeyID = "AKIDEXAMPLE";
  cfg.AWSSecretAccessKey = secret;
  cfg.AWSSessionToken = token;
  testing::ScopedEnv env_secret{"AWS_SECURITY_TOKEN", inherited};
  Executor ex = Make();
  work.Write("notes.txt", "key=" + secret + "\n");
  // Four ways for a secret to reach an answer: the environment of a command, the output of a
  // failing command, the contents of a file, and the error for a missing file whose name contains
  // the token.
  for (auto [name, args] : std::initializer_list<std::pair<std::string, Json>>{
           {"exec_command", {{"cmd", "env | grep AWS_"}}},
           {"exec_command", {{"cmd", "echo " + secret + "; exit 2"}}},
           {"read_file", {{"path", "notes.txt"}}},
           {"read_file", {{"path", "no-" + token}}},
       }) {
    // Works on the raw text and not on parsed fields, so a secret in any part of the answer is
    // noticed.
    std::string text = ex.Execute(ctx, model::ToolCall{"c1", name, args});
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find(inherited), std::string::npos) << text;
    // Requires the marker as well, because an empty answer would satisfy the three checks above.
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  }
}

TEST_F(ExecutorTest, WriteStdinSessions) {
  Executor ex = Make();
  // cat waits for input, so it is still running after 250 ms and the answer has a session_id
  // instead of an exit status.
  auto started = Call(ex, "exec_command", {{"cmd", "cat"}, {"tty", true}, {"yield_time_ms", 250}});
  ASSERT_TRUE(started["session_id"].is_number()) << started;
  double id = started["session_id"].get<double>() + 0.9;  // fractions are truncated
  auto echoed = Call(ex, "write_stdin", {{"session_id", id}, {"chars", "hello\n"}, {"yield_time_ms", 500}});
  EXPECT_NE(echoed["output"].get<std::string>().find("hello"), std::string::npos) << echoed;
  // The directory belongs to the start of a command and is not repeated for later input.
  EXPECT_FALSE(echoed.contains("workdir"));
  auto missing = Call(ex, "write_stdin", Json::object());
  EXPECT_EQ(missing["error"], "missing required integer argument: session_id");
  EXPECT_EQ(missing["hint"], "Retry write_stdin with the session_id returned by exec_command.");
  // cat would otherwise go on waiting, as nothing in the test closes its input.
  processes.StopAll();
}

TEST_F(ExecutorTest, PlanModeRefusesInputToASessionStartedBeforeIt) {
  Executor code = Make();
  Json started = Call(code, "exec_command", {{"cmd", "cat"}, {"tty", true}, {"yield_time_ms", 250}});
  ASSERT_TRUE(started["session_id"].is_number()) << started;
  int id = started["session_id"];
  ExecutorOptions plan_options = Options();
  plan_options.Mode = model::kModePlan;
  // Both executors use the same process manager, so the session id from code mode is known here
  // and the refusal concerns the mode, not an unknown session.
  Executor plan(std::move(plan_options));
  Json refused = Call(plan, "write_stdin", {{"session_id", id}, {"chars", "touch made\n"}});
  EXPECT_EQ(refused["ok"], false) << refused;
  EXPECT_TRUE(refused.value("error", "").starts_with(fmt::format("session {} was started before Plan mode", id)))
      << refused;
  // Reading what it printed changes nothing and stays allowed.
  EXPECT_EQ(Call(plan, "write_stdin", {{"session_id", id}, {"yield_time_ms", 250}})["running"], true);
  // Back in code mode, the same session takes input again.
  Json echoed = Call(code, "write_stdin", {{"session_id", id}, {"chars", "hello\n"}, {"yield_time_ms", 500}});
  EXPECT_NE(echoed.value("output", "").find("hello"), std::string::npos) << echoed;
  // Without Landlock, Plan mode refuses to run commands, and there would be no session to send
  // input to.
  if (process::LandlockABI() > 0) {
    // A session started in Plan mode takes input in Plan mode.
    Json confined = Call(plan, "exec_command", {{"cmd", "cat"}, {"tty", true}, {"yield_time_ms", 250}});
    ASSERT_TRUE(confined["session_id"].is_number()) << confined;
    Json fed = Call(plan, "write_stdin", {{"session_id", confined["session_id"]}, {"chars", "plan\n"}, {"yield_time_ms", 500}});
    EXPECT_NE(fed.value("output", "").find("plan"), std::string::npos) << fed;
  }
  processes.StopAll();
}

TEST_F(ExecutorTest, PathApprovals) {
  std::string secret = outside.Write("notes.txt", "outside");
  Executor ex = Make();
  // AllowOnce widens this turn only.
  auto first = Call(ex, "read_file", {{"path", secret}});
  EXPECT_EQ(first["content"], "outside");
  // The grant from the first call still holds within this Executor, so the count stays at one.
  EXPECT_EQ(Call(ex, "read_file", {{"path", secret}})["content"], "outside");
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Reason, "read path is outside configured read roots");
  EXPECT_FALSE(asked[0].Write);
  // Reads the same file through a new Executor. The earlier AllowOnce is not carried over, and a
  // second question follows.
  Executor next_turn = Make();
  Call(next_turn, "read_file", {{"path", secret}});
  EXPECT_EQ(asked.size(), 2u);

  // AllowAlways is stored in the workspace profile and saved.
  answer = ApprovalDecision::AllowAlways;
  Executor third = Make();
  EXPECT_EQ(Call(third, "write_file", {{"path", outside.Join("new.txt")}, {"content", "x"}})["ok"], true);
  // The stored root is the file itself and not its directory, so other files beside it are not
  // opened up by this answer.
  EXPECT_EQ(cfg.ProjectProfiles[work.path()].WritableRoots, std::vector<std::string>{outside.Join("new.txt")});
  auto saved = config::LoadForProfile("");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->ProjectProfiles[work.path()].WritableRoots, std::vector<std::string>{outside.Join("new.txt")});

  // Writes into .git are refused without asking.
  asked.clear();
  std::filesystem::create_directory(work.Join(".git"));
  // AllowAlways is still the answer at this point, so a question would have let the write through;
  // asked stays empty because none was put.
  auto git = Call(third, "write_file", {{"path", ".git/config"}, {"content", "x"}});
  EXPECT_EQ(git["ok"], false);
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(std::filesystem::exists(work.Join(".git/config")));

  // No approver: the policy's own error.
  Executor lone = Make("", false);
  auto refused = Call(lone, "read_file", {{"path", outside.Join("other")}});
  EXPECT_EQ(refused["error"], "path `" + outside.Join("other") + "` is outside the allowed workspace roots");
}

TEST_F(ExecutorTest, GoalTools) {
  Executor ex = Make();
  EXPECT_EQ(Call(ex, "get_goal", Json::object()).dump(), R"({"goal":null})");
  EXPECT_EQ(Call(ex, "get_goal", {{"x", 1}})["error"], "get_goal accepts no arguments");
  // Goal arguments are decoded strictly, in contrast to the lenient readers used elsewhere: an
  // unknown field or a wrong type is an error and not ignored or replaced.
  EXPECT_EQ(Call(ex, "create_goal", {{"objective", "o"}, {"extra", 1}})["error"], "json: unknown field \"extra\"");
  EXPECT_EQ(Call(ex, "create_goal", {{"objective", "o"}, {"token_budget", 0}})["error"], "token_budget must be positive");
  EXPECT_EQ(Call(ex, "create_goal", {{"objective", 5}})["error"],
            "json: cannot unmarshal number 5 into field objective of type string");
  // No whole number, below zero, and 2 to the power of 64, which does not fit in 64 bits. The test
  // asks for some error text and leaves the wording open.
  for (double budget : {5.5, -1.0, 1.8446744073709552e19}) {
    EXPECT_TRUE(Call(ex, "create_goal", {{"objective", "o"}, {"token_budget", budget}})["error"].is_string()) << budget;
  }
  EXPECT_EQ(Call(ex, "create_goal", {{"objective", "o"}, {"token_budget", 0.0}})["error"], "token_budget must be positive");
  // A whole-valued number is the same budget as the integer.
  auto created = Call(ex, "create_goal", {{"objective", "ship it"}, {"token_budget", 5000.0}});
  ASSERT_EQ(created["goal"]["status"], "active") << created;
  EXPECT_EQ(created["remaining_tokens"], 5000);
  // The model may finish a goal or report it as blocked; pausing is not open to it through this
  // tool.
  EXPECT_EQ(Call(ex, "update_goal", {{"status", "paused"}})["error"], "model may only mark a goal complete or blocked");
  EXPECT_EQ(Call(ex, "update_goal", {{"status", "complete"}, {"x", 1}})["error"], "update_goal accepts only status");
  // Begin, Account and End stand in for the turn that uses up tokens. 1200 of the 5000 are booked
  // while the goal is still active, which leaves 5000 - 1200 = 3800 for the final report.
  ASSERT_TRUE(goals.Begin());
  ASSERT_TRUE(goals.Account(1200));
  auto done = Call(ex, "update_goal", {{"status", "complete"}});
  EXPECT_EQ(done["goal"]["status"], "complete") << done;
  ASSERT_TRUE(goals.End(""));
  // get_goal refused the argument x above but accepts reason, which every tool's schema requires.
  std::string text = ex.Execute(ctx, {"c", "get_goal", {{"reason", "r"}}});
  // The goal's id differs between runs, so the two ends of the text are compared. With keys in
  // alphabetical order, completion_report is first and remaining_tokens last.
  EXPECT_TRUE(text.starts_with("{\"completion_report\":\"Goal complete. Tokens consumed: 1200 / 5000.\",\"goal\":{\"id\":"))
      << text;
  EXPECT_TRUE(text.ends_with(",\"remaining_tokens\":3800}")) << text;
}

}  // namespace
}  // namespace skarnolith::tools
