// `skarnolith run` end to end: the built program against the fake Bedrock runtime on loopback, with a temporary home
// holding a configuration with static test keys and a temporary workspace as the current directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/json.h"
#include "platform/strings.h"
#include "support/fixture_process.h"
#include "support/test_support.h"

namespace skarnolith {
namespace {

using platform::Json;
using testing::FixtureProcess;
using testing::TempDir;

constexpr const char* kAccessKey = "AKIDRUNE2ETEST";
constexpr const char* kSecretKey = "run/e2e/secret/for/loopback";
constexpr const char* kPrompt = "fetch the data";

Json J(std::string_view text) {
  auto j = platform::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto& l : platform::Split(text, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// A stream answer with these content blocks (fake runtime script form) and usage.
Json Stream(Json content, Json usage = J(R"({"inputTokens":10,"outputTokens":5})")) {
  return Json{{"operation", "converse-stream"}, {"content", std::move(content)}, {"usage", std::move(usage)}};
}
Json Text(const std::string& text, Json usage = J(R"({"inputTokens":10,"outputTokens":5})")) {
  return Stream(Json::array({Json{{"text", text}}}), std::move(usage));
}
Json Tool(const std::string& id, const std::string& name, Json input) {
  input["reason"] = "e2e";
  return Json{{"tool_use", {{"id", id}, {"name", name}, {"input", std::move(input)}}}};
}
Json Verdict(bool allow, const std::string& rationale) {
  return Json{{"operation", "converse"},
              {"content", Json::array({Json{{"text", platform::WriteJSON(Json{{"allow", allow}, {"rationale", rationale}})}}})}};
}
const Json kNoUsage = J(R"({"inputTokens":0,"outputTokens":0})");

class RunTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;
  std::string record = home.Join("requests.jsonl");
  std::unique_ptr<FixtureProcess> fake;

  void SetUp() override {
    home.Write(".skarnolith/config.toml", fmt::format("aws_access_key_id = \"{}\"\naws_secret_access_key = \"{}\"\n"
                                                      "aws_region = \"us-east-1\"\n",
                                                      kAccessKey, kSecretKey));
  }

  void Script(const Json& answers) {
    std::string script = home.Write("script.json", platform::WriteJSON(Json{{"answers", answers}}));
    auto p = FixtureProcess::Start({"python3", testing::FixturePath("fake_bedrock.py"), "--script", script, "--record",
                                    record, "--access-key-id", kAccessKey, "--lifetime", "120"},
                                   {std::string("FAKE_BEDROCK_SECRET_ACCESS_KEY=") + kSecretKey});
    ASSERT_TRUE(p) << p.error().message();
    fake = std::move(*p);
  }

  std::vector<std::string> Env(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = {"HOME=" + home.path(),
                                    "AWS_ENDPOINT_URL_BEDROCK_RUNTIME=" + fake->URL(),
                                    "AWS_ENDPOINT_URL",
                                    "AWS_PROFILE",
                                    "AWS_ACCESS_KEY_ID",
                                    "AWS_SECRET_ACCESS_KEY",
                                    "AWS_SESSION_TOKEN",
                                    "SKARNOLITH_DEBUG",
                                    "skarnolith_debug",
                                    "QUILLFEN_DEBUG",
                                    "SKARNOLITH_PERMISSION_MODE",
                                    "skarnolith_permission_mode",
                                    "QUILLFEN_CLI_PERMISSION_MODE"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  testing::CommandResult Run(const std::vector<std::string>& extra = {}) {
    return testing::RunCommand({testing::ProgramPath(), "run", kPrompt}, Env(extra), "", work.path());
  }

  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (const auto& line : Lines(testing::ReadFileOrEmpty(record))) {
      Json r = J(line);
      EXPECT_TRUE(r["signature_ok"].get<bool>()) << r["signature_error"];
      out.push_back(std::move(r));
    }
    return out;
  }

  // The one session file of the run.
  Json Session() {
    std::string dir = home.Join(".skarnolith/sessions");
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".json") return J(testing::ReadFileOrEmpty(e.path()));
    }
    ADD_FAILURE() << "no session file in " << dir;
    return Json();
  }

  static std::string Transcript(const Json& reviewRequest) {
    std::string prompt = reviewRequest["body"]["messages"][0]["content"][0]["text"];
    auto start = prompt.find(">>> TRANSCRIPT START\n") + 21;
    return prompt.substr(start, prompt.find("\n>>> TRANSCRIPT END") - start);
  }
};

TEST_F(RunTest, TwoToolCallsAreAnnouncedBeforeEitherResultAndRunForReal) {
  Script(Json::array({Stream(Json::array({J(R"({"text":"Running.","chunks":["Run","ning."]})"),
                                          Tool("a", "exec_command", J(R"({"cmd":"echo from-shell"})")),
                                          Tool("b", "write_file", J(R"({"path":"out.txt","content":"hello\n"})"))})),
                      Text("Done.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Running.\nDone.\n");
  auto err = Lines(r.err);
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0], "→ exec_command");
  EXPECT_EQ(err[1], "→ write_file");
  EXPECT_TRUE(StartsWith(err[2], "← exec_command {")) << err[2];
  EXPECT_NE(err[2].find("from-shell"), std::string::npos);
  EXPECT_TRUE(StartsWith(err[3], "← write_file {")) << err[3];
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("out.txt")), "hello\n");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  Json results = requests[1]["body"]["messages"][2]["content"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["toolResult"]["toolUseId"], "a");
  EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "b");
  // The session file holds the turn's work.
  Json s = Session();
  EXPECT_EQ(s["history"], Json::array({kPrompt}));
  ASSERT_EQ(s["bedrock_messages"].size(), 4u);
  EXPECT_EQ(s["bedrock_messages"][3], J(R"({"role":"assistant","content":[{"text":"Done."}]})"));
  // And what the run showed, as the chat would have shown it, so a resumed session opens on the conversation.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"User", kPrompt},          {"Assistant", "Running."},    {"Tool", "→ exec_command "},
      {"Tool", "→ write_file "},  {"Tool", "← exec_command "}, {"Tool", "← write_file "},
      {"Assistant", "Done."}};
  ASSERT_EQ(s["transcript"].size(), shown.size()) << s["transcript"];
  for (size_t i = 0; i < shown.size(); ++i) {
    const Json& e = s["transcript"][i];
    EXPECT_EQ(e["kind"], shown[i].first) << e;
    EXPECT_TRUE(StartsWith(e["text"].get<std::string>(), shown[i].second)) << e;
    EXPECT_EQ(e["streaming"], false) << e;
  }
}

TEST_F(RunTest, AFailingTurnKeepsItsCompletedToolWork) {
  Script(Json::array({Stream(Json::array({Tool("a", "exec_command", J(R"({"cmd":"echo kept"})"))})),
                      J(R"({"operation":"converse-stream","status":500,"error_body":"internal trouble"})")}));
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("Error: Bedrock ConverseStream failed: HTTP 500: internal trouble\n")) << r.err;
  Json messages = Session()["bedrock_messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"][0]["toolUse"]["toolUseId"], "a");
  EXPECT_EQ(messages[2]["content"][0]["toolResult"]["content"][0]["json"]["output"], "kept\n");
}

TEST_F(RunTest, ReachingTheThresholdCompactsAndContinuesFromTheCheckpoint) {
  // The first answer reports 900,000 tokens: the turn's next model call stops at the threshold.
  Script(Json::array({Stream(Json::array({Tool("a", "exec_command", J(R"({"cmd":"echo x"})"))}),
                             J(R"({"inputTokens":899990,"outputTokens":10})")),
                      J(R"({"operation":"converse","content":[{"text":"Checkpoint summary."}],
                            "usage":{"inputTokens":50,"outputTokens":5}})"),
                      Text("Continued.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Continued.\n"));
  EXPECT_NE(r.err.find("Compacting context (900,000-token threshold; 1,000,000-token model window)...\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Context compacted. Continuing from the checkpoint.\n"), std::string::npos);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["operation"], "converse");
  EXPECT_EQ(requests[2]["body"]["messages"],
            J(R"([{"role":"user","content":[{"text":"fetch the data"}]},
                  {"role":"user","content":[{"text":"[Context checkpoint]\nCheckpoint summary."}]}])"));
  EXPECT_EQ(Session()["context_budget"], J(R"({"known_tokens":15,"last_estimate":)" +
                                             std::to_string(Session()["context_budget"]["last_estimate"].get<uint64_t>()) + "}"));
}

TEST_F(RunTest, ReasoningOnlyAnswersAreAskedAgainTenTimes) {
  Json answers = Json::array();
  for (int i = 0; i < 10; ++i) answers.push_back(Stream(J(R"([{"reasoning":"thinking","signature":"sig"}])")));
  Script(answers);
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(10, '\n') + "(no assistant text returned)");
  EXPECT_EQ(Requests().size(), 10u);
}

TEST_F(RunTest, TheSixthIdenticalMalformedCallEndsTheRun) {
  Json answers = Json::array();
  for (int i = 0; i < 6; ++i) {
    answers.push_back(Stream(Json::array({Tool(fmt::format("m{}", i), "exec_command", J(R"({"cmd":""})"))})));
  }
  answers.push_back(Text("never asked"));
  Script(answers);
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  std::string result = R"({"error":"missing required string argument: cmd","ok":false})";
  EXPECT_TRUE(r.err.ends_with("Error: model repeatedly produced an invalid tool call (exec_command:" + result +
                              "); last result: " + result + "\n"))
      << r.err;
  EXPECT_EQ(Requests().size(), 6u);
}

TEST_F(RunTest, AGoalIsChargedInputCacheWriteAndOutputTokens) {
  Script(Json::array({Stream(Json::array({Tool("c", "create_goal", J(R"({"objective":"ship the release"})"))}), kNoUsage),
                      Text("Goal set.", kNoUsage),
                      Stream(Json::array({Tool("u", "update_goal", J(R"({"status":"complete"})"))}),
                             J(R"({"inputTokens":1000,"cacheReadInputTokens":200,"cacheWriteInputTokens":300,
                                   "outputTokens":50})")),
                      Text("Shipped.", kNoUsage)}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nGoal set.\n\nShipped.\n");
  Json g = Session()["goal"];
  EXPECT_EQ(g["status"], "complete");
  EXPECT_EQ(g["tokens_used"], 1350);
  EXPECT_EQ(g["turns"], 2);  // the turn that created it and the continuation turn
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  // The continuation turn asks with its prompt, and the goal context ends the request.
  Json last = requests[2]["body"]["messages"].back()["content"];
  ASSERT_EQ(last.size(), 2u);
  EXPECT_TRUE(StartsWith(last[0]["text"], "Continue working toward the active session goal.")) << last[0];
  EXPECT_NE(last[1]["text"].get<std::string>().find("ship the release"), std::string::npos);
}

TEST_F(RunTest, TheReviewerSeesThePromptFirstAndTheEarlierConversationLater) {
  Json curl = J(R"({"cmd":"curl -s https://example.com/data"})");
  Script(Json::array({Stream(Json::array({Tool("a", "exec_command", curl),
                                          Tool("c", "create_goal", J(R"({"objective":"fetch it"})"))})),
                      Verdict(false, "the user did not ask for this host"),
                      Text("Denied."),
                      Stream(Json::array({Tool("b", "exec_command", curl),
                                          Tool("u", "update_goal", J(R"({"status":"complete"})"))})),
                      Verdict(false, "still not asked"),
                      Text("Done.")}));
  auto r = Run({"SKARNOLITH_PERMISSION_MODE=automatic-arbitrage"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("automatic arbitrage denied network access: the user did not ask for this host\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("automatic arbitrage denied network access: still not asked\n"), std::string::npos);
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(Transcript(requests[1]), "user: fetch the data");
  auto later = Lines(Transcript(requests[4]));
  ASSERT_GE(later.size(), 4u);
  EXPECT_EQ(later[0], "user: fetch the data");
  EXPECT_EQ(later[1], "tool: assistant requested tool `exec_command` with input "
                      "{\"cmd\":\"curl -s https://example.com/data\",\"reason\":\"e2e\"}");
  EXPECT_EQ(later.back(), "assistant: Denied.");
  EXPECT_EQ(Transcript(requests[4]).find("Continue working toward"), std::string::npos);
}

// The program started in the background with its output in files, so that a test can signal it.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
             const std::string& out, const std::string& err) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> envs = testing::MergedEnv(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when a signal ended it), or -1 when it is still running after about 60 s.
  int Wait() {
    for (int i = 0; i < 2400 && pid_ > 0; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST_F(RunTest, AnInterruptDuringAToolRunCancelsSavesAndExitsWithTheSignalsStatus) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    std::filesystem::remove_all(home.Join(".skarnolith/sessions"));
    std::filesystem::remove(work.Join("started"));
    std::filesystem::remove(record);
    Script(Json::array({Stream(Json::array(
        {Tool("c", "create_goal", J(R"({"objective":"wait for it"})")),
         Tool("x", "exec_command", J(R"({"cmd":"echo $$ > child.pid; touch started; exec sleep 60","yield_time_ms":30000})"))}))}));
    Background program({testing::ProgramPath(), "run", kPrompt}, Env(), work.path(), home.Join("out.txt"),
                       home.Join("err.txt"));
    ASSERT_GT(program.pid(), 0);
    for (int i = 0; i < 1200 && !std::filesystem::exists(work.Join("started")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(std::filesystem::exists(work.Join("started"))) << testing::ReadFileOrEmpty(home.Join("err.txt"));
    pid_t child = std::stoi(testing::ReadFileOrEmpty(work.Join("child.pid")));
    ASSERT_EQ(::kill(program.pid(), c.signal), 0);
    EXPECT_EQ(program.Wait(), c.status);

    auto err = Lines(testing::ReadFileOrEmpty(home.Join("err.txt")));
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(StartsWith(err.back(), "Interrupted. Resume with: skarnolith resume ")) << err.back();
    for (const auto& line : err) EXPECT_FALSE(StartsWith(line, "Error:")) << line;
    bool gone = false;
    for (int i = 0; i < 400 && !(gone = Gone(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(gone) << "the tool's process " << child << " outlived the run";

    Json s = Session();
    EXPECT_EQ(s["goal"]["status"], "paused");
    Json messages = s["bedrock_messages"];
    ASSERT_EQ(messages.size(), 3u);
    Json results = messages[2]["content"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "x");
    EXPECT_EQ(results[1]["toolResult"]["status"], "error");
    EXPECT_EQ(Requests().size(), 1u);
    fake.reset();
  }
}

TEST_F(RunTest, AWorkspacePythonToolIsOfferedCalledAndAnswered) {
  work.Write("tools/greet.py", R"(import json

def skarnolith_tool():
    return {"description": "Greets someone",
            "parameters": {"type": "object", "properties": {"who": {"type": "string"}}, "required": ["who"]}}

def run(args):
    return {"greeting": "hello " + args["who"]}
)");
  Script(Json::array({Stream(Json::array({Tool("g", "greet", J(R"({"who":"moto"})"))})), Text("Greeted.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nGreeted.\n");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  Json offered;
  for (const auto& t : requests[0]["body"]["toolConfig"]["tools"]) {
    if (t["toolSpec"]["name"] == "greet") offered = t["toolSpec"];
  }
  ASSERT_FALSE(offered.is_null()) << requests[0]["body"]["toolConfig"];
  EXPECT_EQ(offered["description"], "Greets someone");
  EXPECT_EQ(offered["inputSchema"]["json"]["required"], Json({"who", "reason"}));
  Json result = requests[1]["body"]["messages"][2]["content"][0]["toolResult"];
  EXPECT_EQ(result["toolUseId"], "g");
  EXPECT_EQ(result["content"][0]["json"], J(R"({"greeting":"hello moto","ok":true,"tool":"greet"})"));
}

}  // namespace
}  // namespace skarnolith
