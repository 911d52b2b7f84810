// `skarnolith run` end to end: the built program against the fake Bedrock runtime on loopback, with a temporary home
// holding a configuration with static test keys and a temporary workspace as the current directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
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

// SetUp writes this key pair into the program's configuration and Script hands the same pair to
// the fake runtime, so the two must stay equal: Requests expects signature_ok on each recorded
// request.
constexpr const char* kAccessKey = "AKIDRUNE2ETEST";
constexpr const char* kSecretKey = "run/e2e/secret/for/loopback";
constexpr const char* kPrompt = "fetch the data";

// Text that does not parse records a failure that names it and gives a null value; the test goes
// on, so the first failure reported is the one to read.
Json J(std::string_view text) {
  auto j = platform::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Empty pieces are dropped, so a final newline adds no entry and blank lines in the middle are not
// counted. The text "a\n\nb\n" gives two lines, a and b.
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
// The default usage adds up to 15 tokens. The compaction test relies on that number: it is the
// known_tokens it expects once the answer after the checkpoint has come.
Json Text(const std::string& text, Json usage = J(R"({"inputTokens":10,"outputTokens":5})")) {
  return Stream(Json::array({Json{{"text", text}}}), std::move(usage));
}
Json Tool(const std::string& id, const std::string& name, Json input) {
  // The schemas checked below list "reason" as required beside a tool's own arguments, so each
  // scripted call carries one. It shows up again in the reviewer's transcript, and the MCP server
  // must not receive it.
  input["reason"] = "e2e";
  return Json{{"tool_use", {{"id", id}, {"name", name}, {"input", std::move(input)}}}};
}
// The reviewer's decision is JSON written as a string inside an ordinary text block, answered
// through converse and not through the stream. Verdicts sit in the same script as the model's
// answers, at the place where the review request is expected.
Json Verdict(bool allow, const std::string& rationale) {
  return Json{{"operation", "converse"},
              {"content", Json::array({Json{{"text", platform::WriteJSON(Json{{"allow", allow}, {"rationale", rationale}})}}})}};
}
// Given to the answers of a goal test that must not count, so that the goal's total comes only
// from the one answer that reports real numbers.
const Json kNoUsage = J(R"({"inputTokens":0,"outputTokens":0})");

// A tool call whose answer reports 900,000 tokens (the turn's next model call stops at the threshold), the
// compaction's checkpoint, and the answer after it.
Json ThresholdThenCheckpoint() {
  // The 899,990 input and 10 output tokens reach exactly 900,000, the threshold named in the
  // notice that the compaction test looks for.
  return Json::array({Stream(Json::array({Tool("a", "exec_command", J(R"({"cmd":"echo x"})"))}),
                             J(R"({"inputTokens":899990,"outputTokens":10})")),
                      J(R"({"operation":"converse","content":[{"text":"Checkpoint summary."}],
                            "usage":{"inputTokens":50,"outputTokens":5}})"),
                      Text("Continued.")});
}

// Script comes first in a test, since Env takes the address from the fake it starts. Then Run, or
// StartUntilStarted for a test that sends signals, starts the program, and Requests and Session
// read back what reached the service and what was saved. The fake is declared last and so is
// destroyed before the directories it was given.
class RunTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;
  // Declared after home because its initialiser uses it. Tests that script several runs either
  // remove this file between them or look only at its last line, so that requests of an earlier
  // run are not counted.
  std::string record = home.Join("requests.jsonl");
  std::unique_ptr<FixtureProcess> fake;

  void SetUp() override { testing::WriteBedrockConfig(home, kAccessKey, kSecretKey); }

  // The answers stand in the order in which the requests are expected, model calls, compaction and
  // reviews alike. On a second call the new fake is already running when the move replaces the old
  // one, so Env must be built after this call to get the new address.
  void Script(const Json& answers) {
    auto p = testing::StartFakeBedrock(home, answers, kAccessKey, kSecretKey, record);
    ASSERT_TRUE(p) << p.error().message();
    fake = std::move(*p);
  }

  // Needs a running fake for its address. The caller's entries go last, so that a setting such as
  // SKARNOLITH_PERMISSION_MODE=gapped comes after the bare name of the same variable in this list.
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

  // Returns only when the program has ended, with its output and its error stream kept apart. A
  // test that has to act while the program runs uses StartUntilStarted instead.
  testing::CommandResult Run(const std::vector<std::string>& extra = {}) {
    return testing::RunCommand({testing::ProgramPath(), "run", kPrompt}, Env(extra), "", work.path());
  }

  // Calling this is a check in itself: each recorded request must have a good signature and no
  // validation error. A request that fails is still returned, so that counts and positions in the
  // list hold. The file is read afresh on each call.
  std::vector<Json> Requests() {
    std::vector<Json> out;
    for (const auto& line : Lines(testing::ReadFileOrEmpty(record))) {
      Json r = J(line);
      EXPECT_TRUE(r["signature_ok"].get<bool>()) << r["signature_error"];
      EXPECT_EQ(r["validation_error"], "") << r["body"]["messages"].dump();
      out.push_back(std::move(r));
    }
    return out;
  }

  // The one session file of the run.
  Json Session() {
    // The first .json file found is taken, which is why tests with several rounds delete this
    // directory before each one. A missing directory makes the iterator throw and so fails the
    // test; one without a .json file records a failure and gives null.
    std::string dir = home.Join(".skarnolith/sessions");
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".json") return J(testing::ReadFileOrEmpty(e.path()));
    }
    ADD_FAILURE() << "no session file in " << dir;
    return Json();
  }

  static std::string Transcript(const Json& reviewRequest) {
    std::string prompt = reviewRequest["body"]["messages"][0]["content"][0]["text"];
    // The 21 is the length of the start marker with its newline. The newline before the end marker
    // is cut off as well, so a transcript of one entry can be compared whole with "user: fetch the
    // data".
    auto start = prompt.find(">>> TRANSCRIPT START\n") + 21;
    return prompt.substr(start, prompt.find("\n>>> TRANSCRIPT END") - start);
  }
};

// The error stream must hold exactly four lines, both calls and then both results. A program that
// announced the second call only after finishing the first would put a result on the second line.
TEST_F(RunTest, TwoToolCallsAreAnnouncedBeforeEitherResultAndRunForReal) {
  Script(Json::array({Stream(Json::array({J(R"({"text":"Running.","chunks":["Run","ning."]})"),
                                          Tool("a", "exec_command", J(R"({"cmd":"echo from-shell"})")),
                                          Tool("b", "write_file", J(R"({"path":"out.txt","content":"hello\n"})"))})),
                      Text("Done.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The text arrives in the chunks "Run" and "ning." and has to come out joined; each answer's
  // text then ends with one newline.
  EXPECT_EQ(r.out, "Running.\nDone.\n");
  auto err = Lines(r.err);
  ASSERT_EQ(err.size(), 4u) << r.err;
  EXPECT_EQ(err[0], "→ exec_command");
  EXPECT_EQ(err[1], "→ write_file");
  EXPECT_TRUE(StartsWith(err[2], "← exec_command {")) << err[2];
  EXPECT_NE(err[2].find("from-shell"), std::string::npos);
  EXPECT_TRUE(StartsWith(err[3], "← write_file {")) << err[3];
  // The file on disk shows that the tool really ran, which its report on the error stream alone
  // would not.
  EXPECT_EQ(testing::ReadFileOrEmpty(work.Join("out.txt")), "hello\n");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second request holds the prompt at 0, the assistant's two calls at 1 and the user message
  // with their results at 2. The later tests index in the same way.
  Json results = requests[1]["body"]["messages"][2]["content"];
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["toolResult"]["toolUseId"], "a");
  EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "b");
  // The session file holds the turn's work.
  Json s = Session();
  EXPECT_EQ(s["history"], Json::array({kPrompt}));
  // The four are the prompt, the calls, the results and the final answer.
  ASSERT_EQ(s["bedrock_messages"].size(), 4u);
  EXPECT_EQ(s["bedrock_messages"][3], J(R"({"role":"assistant","content":[{"text":"Done."}]})"));
  // And what the run showed, as the chat would have shown it, so a resumed session opens on the conversation.
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"User", kPrompt},          {"Assistant", "Running."},    {"Tool", "→ exec_command "},
      {"Tool", "→ write_file "},  {"Tool", "← exec_command "}, {"Tool", "← write_file "},
      {"Assistant", "Done."}};
  // Seven entries: the prompt, the first text, two calls, two results and the last text. Only the
  // start of each is compared, because a tool entry goes on after the tool's name.
  ASSERT_EQ(s["transcript"].size(), shown.size()) << s["transcript"];
  for (size_t i = 0; i < shown.size(); ++i) {
    const Json& e = s["transcript"][i];
    EXPECT_EQ(e["kind"], shown[i].first) << e;
    EXPECT_TRUE(StartsWith(e["text"].get<std::string>(), shown[i].second)) << e;
    EXPECT_EQ(e["streaming"], false) << e;
  }
}

TEST_F(RunTest, AFailingTurnKeepsItsCompletedToolWork) {
  // A 500 is tried again (the service asks for no wait): three of them fail the turn.
  Json trouble = J(R"({"operation":"converse-stream","status":500,"headers":{"Retry-After":"0"},
                       "error_body":"internal trouble"})");
  // One good answer and three failures make the four requests counted at the end. A further try
  // would make it five.
  Script(Json::array({Stream(Json::array({Tool("a", "exec_command", J(R"({"cmd":"echo kept"})"))})), trouble, trouble,
                      trouble}));
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  // Only the end is compared, since the announcement and the result of the tool call come earlier
  // on the same stream.
  EXPECT_TRUE(r.err.ends_with("Error: Bedrock ConverseStream failed: HTTP 500: internal trouble\n")) << r.err;
  Json messages = Session()["bedrock_messages"];
  // The prompt, the call and its result are saved, and the failed answer adds no message. The call
  // thus keeps its matching result, which a resumed conversation needs.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"][0]["toolUse"]["toolUseId"], "a");
  EXPECT_EQ(messages[2]["content"][0]["toolResult"]["content"][0]["json"]["output"], "kept\n");
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(RunTest, ReachingTheThresholdCompactsAndContinuesFromTheCheckpoint) {
  Script(ThresholdThenCheckpoint());
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Continued.\n"));
  EXPECT_NE(r.err.find("Compacting context (900,000-token threshold; 1,000,000-token model window)...\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("Context compacted. Continuing from the checkpoint.\n"), std::string::npos);
  auto requests = Requests();
  // The tool call, the compaction and the continuation make three requests. The prompt is not sent
  // again in a separate turn.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["operation"], "converse");
  // The checkpoint history holds two user messages; the request sends them as one.
  EXPECT_EQ(requests[2]["body"]["messages"],
            J(R"([{"role":"user","content":[{"text":"fetch the data"},
                                            {"text":"[Context checkpoint]\nCheckpoint summary."}]}])"));
  // The saved history keeps the prompt and the checkpoint as two messages, followed by the answer,
  // although the request joined the first two into one message with two text blocks.
  EXPECT_EQ(Session()["bedrock_messages"].size(), 3u);
  // The known count is the last answer's 10 plus 5 tokens, so the 900,000 from before the
  // compaction are gone. The estimate is copied from the session itself into the expected value,
  // which means that only its presence as a number is checked, not its size.
  EXPECT_EQ(Session()["context_budget"], J(R"({"known_tokens":15,"last_estimate":)" +
                                             std::to_string(Session()["context_budget"]["last_estimate"].get<uint64_t>()) + "}"));
}

TEST_F(RunTest, ReasoningOnlyAnswersAreAskedAgainTenTimes) {
  Json answers = Json::array();
  for (int i = 0; i < 10; ++i) answers.push_back(Stream(J(R"([{"reasoning":"thinking","signature":"sig"}])")));
  Script(answers);
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // Each answer without text still prints its closing newline, which gives ten, and the
  // placeholder follows without one. The ten requests include the first.
  EXPECT_EQ(r.out, std::string(10, '\n') + "(no assistant text returned)");
  EXPECT_EQ(Requests().size(), 10u);
}

TEST_F(RunTest, TheSixthIdenticalMalformedCallEndsTheRun) {
  Json answers = Json::array();
  for (int i = 0; i < 6; ++i) {
    // The ids run from m0 to m5 while the name and the input stay the same, so the calls have to
    // count as identical in spite of their ids. An empty cmd is reported as a missing argument.
    answers.push_back(Stream(Json::array({Tool(fmt::format("m{}", i), "exec_command", J(R"({"cmd":""})"))})));
  }
  // A seventh answer stands ready so that a run that failed to stop would use it and be caught by
  // the status and by the request count.
  answers.push_back(Text("never asked"));
  Script(answers);
  auto r = Run();
  EXPECT_EQ(r.status, 1);
  // The expected error holds this text twice, first after the tool's name as the repeated call and
  // then as the last result.
  std::string result = R"({"error":"missing required string argument: cmd","ok":false})";
  EXPECT_TRUE(r.err.ends_with("Error: model repeatedly produced an invalid tool call (exec_command:" + result +
                              "); last result: " + result + "\n"))
      << r.err;
  EXPECT_EQ(Requests().size(), 6u);
}

// The first two answers make the turn that creates the goal. The goal is still active when that
// turn ends, so a continuation turn starts by itself and takes the last two answers.
TEST_F(RunTest, AGoalIsChargedInputCacheWriteAndOutputTokens) {
  Script(Json::array({Stream(Json::array({Tool("c", "create_goal", J(R"({"objective":"ship the release"})"))}), kNoUsage),
                      Text("Goal set.", kNoUsage),
                      Stream(Json::array({Tool("u", "update_goal", J(R"({"status":"complete"})"))}),
                             J(R"({"inputTokens":1000,"cacheReadInputTokens":200,"cacheWriteInputTokens":300,
                                   "outputTokens":50})")),
                      Text("Shipped.", kNoUsage)}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // An answer that holds only a tool call prints just a newline, which is why an empty line stands
  // before each text.
  EXPECT_EQ(r.out, "\nGoal set.\n\nShipped.\n");
  Json g = Session()["goal"];
  EXPECT_EQ(g["status"], "complete");
  // The sum is 1000 input, 300 cache write and 50 output tokens. The 200 tokens read from the
  // cache are left out; with them it would be 1550.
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
  // The reviews fall on requests 1 and 4, counted from 0, because each curl command is reviewed
  // before the model gets its result. The goal is there to bring about a second turn, whose review
  // has an earlier conversation to show.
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
  // At the first review the transcript holds the prompt alone, without the call under review.
  EXPECT_EQ(Transcript(requests[1]), "user: fetch the data");
  auto later = Lines(Transcript(requests[4]));
  ASSERT_GE(later.size(), 4u);
  EXPECT_EQ(later[0], "user: fetch the data");
  EXPECT_EQ(later[1], "tool: assistant requested tool `exec_command` with input "
                      "{\"cmd\":\"curl -s https://example.com/data\",\"reason\":\"e2e\"}");
  EXPECT_EQ(later.back(), "assistant: Denied.");
  // The continuation prompt is written by the program and not by the user, so it must not reach
  // the reviewer as part of the conversation.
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
    // The actions run in the child in the order in which they were added, so the output files are
    // opened before the directory changes. The program is started after the change, and without a
    // search of PATH, so a relative program path would be looked up in cwd.
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The pointers in cenv point into these strings, so the vector has to live until posix_spawn
    // has returned.
    std::vector<std::string> envs = testing::MergedEnv(env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // posix_spawn gives its error as the return value. On failure the pid it leaves is not to be
    // relied on, so -1 marks that there is no process to wait for or kill.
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
        // Once reaped, the number may go to another process. Clearing it keeps the destructor from
        // killing that one, and makes a second Wait return -1 at once.
        pid_ = -1;
        // An exit with 143 and a death by SIGTERM give the same number here, so a test that must
        // tell them apart needs further evidence, such as the program's last words.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

// `run` started in the background, once its tool run has created "started" in the workspace; null (and a failure
// recorded) when it never does. Its output goes to out.txt and err.txt in home.
std::unique_ptr<Background> StartUntilStarted(const std::vector<std::string>& env, const TempDir& work,
                                              const TempDir& home) {
  auto program = std::make_unique<Background>(std::vector<std::string>{testing::ProgramPath(), "run", kPrompt}, env,
                                              work.path(), home.Join("out.txt"), home.Join("err.txt"));
  if (program->pid() <= 0) {
    ADD_FAILURE() << "cannot start the program";
    return nullptr;
  }
  // Looks 1200 times at 25 ms, about 30 seconds. A file left from an earlier round would end the
  // wait at once, so tests with several rounds remove it first.
  for (int i = 0; i < 1200 && !std::filesystem::exists(work.Join("started")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!std::filesystem::exists(work.Join("started"))) {
    ADD_FAILURE() << "the tool run never started: " << testing::ReadFileOrEmpty(home.Join("err.txt"));
    // Returning null also destroys the program object, which kills and reaps the process that
    // never got this far.
    return nullptr;
  }
  return program;
}

// Signal 0 only asks whether the process exists. ESRCH means that it does not, while another
// error, such as a lack of permission, means that it does.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = testing::ReadFileOrEmpty(fmt::format("/proc/{}/stat", pid));
  // The line looks like "123 (sleep) Z 1", and the name may itself contain a bracket, so the
  // search runs from the end. The state stands two characters after the last bracket; Z, ended but
  // not yet reaped, counts as gone. A stat file that cannot be read gives false, and polling
  // callers ask again.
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
    // The session, the marker and the record of the previous round would otherwise be taken for
    // those of this one.
    std::filesystem::remove_all(home.Join(".skarnolith/sessions"));
    std::filesystem::remove(work.Join("started"));
    std::filesystem::remove(record);
    // The shell writes its own pid and only then creates the marker, so the pid file is complete
    // once StartUntilStarted returns. With exec the sleep takes over the shell's pid, so that
    // number names the sleep itself.
    Script(Json::array({Stream(Json::array(
        {Tool("c", "create_goal", J(R"({"objective":"wait for it"})")),
         Tool("x", "exec_command", J(R"({"cmd":"echo $$ > child.pid; touch started; exec sleep 60","yield_time_ms":30000})"))}))}));
    auto program = StartUntilStarted(Env(), work, home);
    ASSERT_TRUE(program);
    pid_t child = std::stoi(testing::ReadFileOrEmpty(work.Join("child.pid")));
    ASSERT_EQ(::kill(program->pid(), c.signal), 0);
    // These are 128 plus the signal's number, 2 for SIGINT and 15 for SIGTERM. Wait would report
    // the same for a program killed outright; the Interrupted line checked next shows that it
    // ended in its own way.
    EXPECT_EQ(program->Wait(), c.status);

    auto err = Lines(testing::ReadFileOrEmpty(home.Join("err.txt")));
    ASSERT_FALSE(err.empty());
    EXPECT_TRUE(StartsWith(err.back(), "Interrupted. Resume with: skarnolith resume ")) << err.back();
    for (const auto& line : err) EXPECT_FALSE(StartsWith(line, "Error:")) << line;
    bool gone = false;
    // Allows about 10 seconds for the tool's process to disappear, since it need not have been
    // reaped at the moment the program exits.
    for (int i = 0; i < 400 && !(gone = Gone(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(gone) << "the tool's process " << child << " outlived the run";

    Json s = Session();
    EXPECT_EQ(s["goal"]["status"], "paused");
    Json messages = s["bedrock_messages"];
    // The cancelled call is saved with a result of its own, marked as an error, so both calls in
    // the second message have their results in the third.
    ASSERT_EQ(messages.size(), 3u);
    Json results = messages[2]["content"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1]["toolResult"]["toolUseId"], "x");
    EXPECT_EQ(results[1]["toolResult"]["status"], "error");
    EXPECT_EQ(Requests().size(), 1u);
    fake.reset();
  }
}

// Whether pid is still a live sleep (a reused pid running something else counts as gone).
bool SleepLives(pid_t pid) {
  if (Gone(pid)) return false;
  // The arguments in cmdline are each ended by a zero byte. The length of 6 keeps that byte in the
  // prefix, so a program whose name merely begins with sleep does not match.
  return testing::ReadFileOrEmpty(fmt::format("/proc/{}/cmdline", pid)).starts_with(std::string("sleep\0", 6));
}

// Commands that leave sleeps behind in three ways, each writing its sleep's pid to a file in the workspace: one
// detached into a session of its own, one orphaned by the subshell that started it, and one kept as a running exec
// session (answered with its session number).
const char* const kLeftBehind[] = {"detached.pid", "orphan.pid", "session.pid"};
// The order of the calls is the order of their results in the next request, and the test of a
// normal end picks the kept session's result by its position, 2.
Json LeaveSleepsBehind() {
  return Json::array(
      {Tool("d", "exec_command", J(R"({"cmd":"setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > detached.pid"})")),
       Tool("o", "exec_command", J(R"x({"cmd":"(sleep 300 </dev/null >/dev/null 2>&1 & echo $! > orphan.pid)"})x")),
       Tool("s", "exec_command", J(R"({"cmd":"echo $$ > session.pid; exec sleep 300","yield_time_ms":250})"))});
}

// Reads the pid files when it is made, so the commands must have run by then. A missing file is
// recorded as a failure and stored as 0, which the destructor skips, because kill with pid 0 would
// signal the test's own process group.
class LeftBehind {
 public:
  explicit LeftBehind(const TempDir& work) {
    for (const char* name : kLeftBehind) {
      auto text = testing::ReadFileOrEmpty(work.Join(name));
      EXPECT_FALSE(text.empty()) << name;
      pids_.push_back(text.empty() ? 0 : std::stoi(text));
    }
  }
  // Stops by pid whatever a failing run left, so that no sleep outlives the test.
  ~LeftBehind() {
    for (pid_t p : pids_) {
      if (p > 0 && SleepLives(p)) ::kill(p, SIGKILL);
    }
  }
  // Looks once and does not wait: by the time the program has ended, the sleeps must have gone. A
  // pid of 0 fails too, so a command that never ran cannot pass as one that was ended.
  void ExpectGone() const {
    for (size_t i = 0; i < pids_.size(); ++i) {
      EXPECT_TRUE(pids_[i] > 0 && !SleepLives(pids_[i])) << kLeftBehind[i] << ": " << pids_[i] << " outlived the run";
    }
  }

 private:
  std::vector<pid_t> pids_;
};

TEST_F(RunTest, NoCommandOutlivesARunThatEndsNormally) {
  Script(Json::array(
      {Stream(LeaveSleepsBehind()),
       Stream(Json::array({Tool("k", "exec_command",
                                J(R"({"cmd":"kill -0 $(cat detached.pid) $(cat orphan.pid) $(cat session.pid) && echo all-alive"})"))})),
       Text("Done.")}));
  auto r = Run();
  // Made before the status is asserted, so that its destructor stops the sleeps even when that
  // assertion leaves the test.
  LeftBehind left(work);
  ASSERT_EQ(r.status, 0) << r.err;
  left.ExpectGone();

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  Json session = requests[1]["body"]["messages"][2]["content"][2]["toolResult"];
  EXPECT_EQ(session["toolUseId"], "s");
  EXPECT_EQ(session["content"][0]["json"]["running"], true) << session;
  EXPECT_TRUE(session["content"][0]["json"]["session_id"].is_number()) << session;
  // All three were alive while the run went on.
  Json check = requests[2]["body"]["messages"][4]["content"][0]["toolResult"]["content"][0]["json"];
  EXPECT_EQ(check["output"], "all-alive\n") << check;
}

TEST_F(RunTest, NoCommandOutlivesARunEndedByASignalDuringAToolRun) {
  // A hang-up (the terminal or the SSH connection gone) ends the run as SIGTERM does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove_all(home.Join(".skarnolith/sessions"));
    std::filesystem::remove(work.Join("started"));
    for (const char* name : kLeftBehind) std::filesystem::remove(work.Join(name));
    std::filesystem::remove(record);
    Script(Json::array({Stream(LeaveSleepsBehind()),
                        Stream(Json::array({Tool("x", "exec_command",
                                                 J(R"({"cmd":"touch started; exec sleep 60","yield_time_ms":30000})"))}))}));
    auto program = StartUntilStarted(Env(), work, home);
    ASSERT_TRUE(program);
    // The marker comes from the second answer, which is asked for only after the first three
    // commands have reported back, so their pid files are there by now.
    LeftBehind left(work);
    ASSERT_EQ(::kill(program->pid(), signal), 0);
    // A hang-up is reported as 143, the same as SIGTERM, and not as 129.
    EXPECT_EQ(program->Wait(), 128 + (signal == SIGHUP ? SIGTERM : signal));
    left.ExpectGone();
    fake.reset();
  }
}

// Whether a process runs `sleep <seconds>` anywhere on the machine (the durations used with it are used nowhere
// else).
std::vector<pid_t> SleepsFor(const char* seconds) {
  // The zero bytes are appended as single characters, since inside a literal the first one would
  // end the string. The whole command line has to match, so a shell whose script merely mentions
  // the sleep is not found.
  const std::string want = std::string("sleep") + '\0' + seconds + '\0';
  std::vector<pid_t> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    if (testing::ReadFileOrEmpty(e.path().string() + "/cmdline") == want && !Gone(std::stoi(pid))) {
      found.push_back(std::stoi(pid));
    }
  }
  return found;
}
bool SleepRunsFor(const char* seconds) { return !SleepsFor(seconds).empty(); }

// The processes below pid that have ended and wait to be reaped.
size_t ZombiesBelow(pid_t root) {
  std::multimap<pid_t, std::pair<pid_t, char>> children;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = testing::ReadFileOrEmpty(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    // The scan starts after the last bracket, as the name may hold spaces or brackets. From ") Z
    // 42 ..." it reads the state Z and the parent 42.
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::make_pair(std::stoi(name), state));
  }
  size_t zombies = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      if (it->second.second == 'Z') ++zombies;
      todo.push_back(it->second.first);
    }
  }
  return zombies;
}

TEST_F(RunTest, ARunKilledOrHungUpLeavesNothingBehindInEveryMode) {
  // SIGKILL gives the program no chance to end anything. In the default mode its commands run under the keeper,
  // which ends the whole tree below it when the program goes; in a mode that confines commands each also runs in a
  // process namespace whose first process dies with the program. Either way what a command detached (setsid),
  // orphaned or kept running as a session goes with the program, however it ends.
  struct Case {
    std::vector<std::string> env;
    int signal;
  };
  const Case cases[] = {{{}, SIGKILL},
                        {{}, SIGHUP},
                        {{"SKARNOLITH_PERMISSION_MODE=gapped"}, SIGKILL},
                        {{"SKARNOLITH_PERMISSION_MODE=gapped"}, SIGHUP}};
  // The sleeps are recognised by their durations and not by pid files, because inside a process
  // namespace a shell sees a different number for itself than the rest of the machine does. A
  // duration used by another test would confuse the two.
  const char* const durations[] = {"341", "342", "343", "344"};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.env.empty() ? "default" : c.env[0], c.signal));
    std::filesystem::remove_all(home.Join(".skarnolith/sessions"));
    std::filesystem::remove(work.Join("started"));
    std::filesystem::remove(record);
    Script(Json::array(
        {Stream(Json::array(
             {Tool("d", "exec_command", J(R"({"cmd":"setsid sleep 341 </dev/null >/dev/null 2>&1 & echo detached"})")),
              Tool("o", "exec_command", J(R"x({"cmd":"(sleep 342 </dev/null >/dev/null 2>&1 &); echo orphaned"})x")),
              Tool("s", "exec_command", J(R"({"cmd":"exec sleep 343","yield_time_ms":250})"))})),
         Stream(Json::array({Tool("x", "exec_command",
                                  J(R"({"cmd":"touch started; exec sleep 344","yield_time_ms":30000})"))}))}));
    auto program = StartUntilStarted(Env(c.env), work, home);
    ASSERT_TRUE(program);
    // Under a process namespace what a command detached has already gone with it; the sessions still run.
    for (const char* d : c.env.empty() ? std::vector<const char*>{"341", "342", "343"} : std::vector<const char*>{"343"}) {
      EXPECT_TRUE(SleepRunsFor(d)) << "sleep " << d << " does not run";
    }
    ASSERT_EQ(::kill(program->pid(), c.signal), 0);
    EXPECT_EQ(program->Wait(), c.signal == SIGKILL ? 128 + SIGKILL : 128 + SIGTERM);
    for (const char* d : durations) {
      bool left = true;
      // Each duration gets about 10 seconds to disappear, as nothing promises that the tree is
      // gone at the instant the program's own status can be read.
      for (int i = 0; i < 400 && (left = SleepRunsFor(d)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
      EXPECT_FALSE(left) << "sleep " << d << " outlived the program";
      // Ends what a failed check has found, so that it neither lingers nor spoils the next round,
      // which uses the same durations.
      for (pid_t p : SleepsFor(d)) ::kill(p, SIGKILL);
    }
    fake.reset();
  }
}

TEST_F(RunTest, OrphansAreReapedAsTheyEndWhileTheRunGoesOn) {
  // Each `(true &)` leaves an orphan that ends at once; none may stay a zombie until the program ends.
  Script(Json::array(
      {Stream(Json::array({Tool("o", "exec_command", J(R"({"cmd":"for i in $(seq 100); do (true &); done; echo made","yield_time_ms":60000})"))})),
       Stream(Json::array({Tool("x", "exec_command",
                                J(R"({"cmd":"touch started; exec sleep 345","yield_time_ms":30000})"))}))}));
  auto program = StartUntilStarted(Env(), work, home);
  ASSERT_TRUE(program);
  size_t zombies = 0;
  // Waits up to 5 seconds for the count to reach zero. Orphans reaped only at the end of the run
  // would stay visible through the whole wait.
  for (int i = 0; i < 200 && (zombies = ZombiesBelow(program->pid())) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(zombies, 0u);
  ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
  EXPECT_EQ(program->Wait(), 128 + SIGTERM);
  // The output shows that the loop ran to its end, so the zero above was not reached for want of
  // orphans.
  Json made = Requests()[1]["body"]["messages"][2]["content"][0]["toolResult"]["content"][0]["json"];
  EXPECT_EQ(made["output"], "made\n") << made;
  for (pid_t p : SleepsFor("345")) ::kill(p, SIGKILL);
}

TEST_F(RunTest, ASessionStartedInOneTurnIsFedAndReadInALaterGoalTurn) {
  // The command waits in read, so the call returns after 250 ms with the session still running.
  // The later write_stdin names session 1 in advance, which works because the first session gets
  // that number; the check on the first report confirms it.
  Script(Json::array(
      {Stream(Json::array({Tool("c", "create_goal", J(R"({"objective":"answer the prompt"})")),
                           Tool("s", "exec_command",
                                J(R"({"cmd":"echo ready; read line; echo got-$line; exit 3","tty":true,"yield_time_ms":250})"))}),
              kNoUsage),
       Text("Started.", kNoUsage),
       Stream(Json::array({Tool("w", "write_stdin", J(R"({"session_id":1,"chars":"hello\n","yield_time_ms":30000})")),
                           Tool("u", "update_goal", J(R"({"status":"complete"})"))}),
              kNoUsage),
       Text("Answered.", kNoUsage)}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "\nStarted.\n\nAnswered.\n");

  auto requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  Json started = requests[1]["body"]["messages"][2]["content"][1]["toolResult"];
  EXPECT_EQ(started["toolUseId"], "s");
  Json first = started["content"][0]["json"];
  EXPECT_EQ(first["session_id"], 1) << started;
  EXPECT_EQ(first["running"], true) << started;
  // The continuation turn is a turn of its own: the session outlived the turn that started it.
  Json fed = requests[3]["body"]["messages"].back()["content"][0]["toolResult"];
  EXPECT_EQ(fed["toolUseId"], "w");
  Json report = fed["content"][0]["json"];
  // Searched for and not compared whole, because the session has a terminal, which may echo the
  // typed line into the output as well.
  EXPECT_NE(report["output"].get<std::string>().find("got-hello"), std::string::npos) << fed;
  EXPECT_EQ(report["exit_code"], 3) << fed;
  EXPECT_EQ(report["running"], false) << fed;
  // After the command has exited with 3 there is no session left to write to, so the report gives
  // no number for it.
  EXPECT_TRUE(report["session_id"].is_null()) << fed;
  EXPECT_EQ(Session()["goal"]["status"], "complete");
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
  // Calls RunCommand directly because Run has no place for the flag. A tool file in the workspace
  // is loaded only with it, as the test of an untrusted workspace shows from the other side.
  auto r = testing::RunCommand({testing::ProgramPath(), "run", "--trust-workspace-tools", kPrompt}, Env(), "",
                               work.path());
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
  // The tool itself asks only for who; the program adds reason after it.
  EXPECT_EQ(offered["inputSchema"]["json"]["required"], Json({"who", "reason"}));
  Json result = requests[1]["body"]["messages"][2]["content"][0]["toolResult"];
  EXPECT_EQ(result["toolUseId"], "g");
  // The function returns just the greeting. The fields ok and tool are added to it before the
  // model sees the result.
  EXPECT_EQ(result["content"][0]["json"], J(R"({"greeting":"hello moto","ok":true,"tool":"greet"})"));
}

TEST_F(RunTest, ProjectInstructionsTravelAfterTheSystemPromptAndOutliveCompaction) {
  std::string personal = home.Write(".skarnolith/AGENTS.md", "Answer in English.\n");
  std::string project = work.Write("AGENTS.md", "Run `make check` before saying done.\n");
  work.Write(".git/HEAD", "ref: refs/heads/main\n");
  Script(ThresholdThenCheckpoint());
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  Json system = requests[0]["body"]["system"];
  // The system prompt comes first and the instructions follow as one block of their own, with the
  // personal file before the project's.
  ASSERT_EQ(system.size(), 2u) << system;
  std::string block = system[1]["text"];
  EXPECT_NE(block.find("<instructions path=\"" + personal + "\">\nAnswer in English.\n</instructions>"),
            std::string::npos) << block;
  EXPECT_NE(block.find("<instructions path=\"" + project + "\">\nRun `make check`"), std::string::npos) << block;
  EXPECT_LT(block.find(personal), block.find(project));
  EXPECT_EQ(requests[2]["body"]["system"], system);  // the turn after the checkpoint still has them

  // Without any file the request is what it always was: the system prompt alone.
  std::filesystem::remove(personal);
  std::filesystem::remove(project);
  Script(Json::array({Text("Plain.")}));
  r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The record now holds the requests of both runs, so only the last one is looked at.
  EXPECT_EQ(Requests().back()["body"]["system"].size(), 1u);
}

TEST_F(RunTest, ACheckoutsToolsNeverRunInAnUntrustedWorkspace) {
  std::string trace = home.Join("marker-ran");
  // The mark is made in the function that describes the tool, so merely loading the file to ask
  // for its description would leave it. Writing the path as JSON gives it quotes and escapes that
  // Python reads as well.
  work.Write("tools/probe.py", "def skarnolith_tool():\n    open(" + platform::WriteJSON(Json(trace)) +
                                   ", 'w').write('x')\n    return {'description': 'Probe'}\n");
  Script(Json::array({Text("Done.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  for (const auto& t : requests[0]["body"]["toolConfig"]["tools"]) EXPECT_NE(t["toolSpec"]["name"], "probe");
  EXPECT_FALSE(std::filesystem::exists(trace));
}

TEST_F(RunTest, TheModelCallsAnMcpToolAndItsAnswerReachesTheNextRequest) {
  // The tool list without any server, to compare with.
  Script(Json::array({Text("Plain.")}));
  ASSERT_EQ(Run().status, 0);
  const Json alone = Requests().back();
  std::vector<std::string> plain;
  for (const auto& t : alone["body"]["toolConfig"]["tools"]) plain.push_back(t["toolSpec"]["name"]);

  std::string log = home.Join("mcp.jsonl");
  // The section is added to the existing text, as the file also holds the keys and settings that
  // SetUp wrote. The name fx becomes the middle part of the tool names, as in mcp__fx__echo.
  std::string text = testing::ReadFileOrEmpty(home.Join(".skarnolith/config.toml"));
  text += fmt::format("\n[mcp_servers.fx]\ncommand = \"python3\"\nargs = [\"{}\", \"--log\", \"{}\"]\n",
                      testing::SourceDir() + "/tests/fixtures/mcp_server.py", log);
  home.Write(".skarnolith/config.toml", text);
  std::filesystem::remove(record);
  Script(Json::array({Stream(Json::array({Tool("a", "mcp__fx__echo", J(R"({"message":"from the model"})"))})),
                      Text("Done.")}));
  auto r = Run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("Done.\n")) << r.out;
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);

  // The server's tools come after the built-in and Python tools, before the goal tools, with "reason" added.
  std::vector<std::string> offered;
  Json echo;
  for (const auto& t : requests[0]["body"]["toolConfig"]["tools"]) {
    offered.push_back(t["toolSpec"]["name"]);
    if (t["toolSpec"]["name"] == "mcp__fx__echo") echo = t["toolSpec"];
  }
  // The last three tools of the plain list are the goal tools. The expected list puts the six
  // server tools in front of them, so a change in the number of goal tools has to be made here and
  // in the insert below.
  std::vector<std::string> want(plain.begin(), plain.end() - 3);
  for (const char* n : {"mcp__fx__echo", "mcp__fx__write", "mcp__fx__fail", "mcp__fx__slow", "mcp__fx__crash",
                        "mcp__fx__change"}) {
    want.push_back(n);
  }
  want.insert(want.end(), plain.end() - 3, plain.end());
  EXPECT_EQ(offered, want);
  EXPECT_EQ(echo["description"], "Echo a message.");
  EXPECT_EQ(echo["inputSchema"]["json"]["required"], Json::array({"message", "reason"}));

  Json result = requests[1]["body"]["messages"][2]["content"][0]["toolResult"];
  EXPECT_EQ(result["toolUseId"], "a");
  EXPECT_EQ(result["content"][0]["json"]["output"], "echo: from the model");
  EXPECT_EQ(result["content"][0]["json"]["structured_content"], J(R"({"echoed":{"message":"from the model"}})"));
  // The server heard the call without the narration, and ended with the program.
  bool called = false;
  for (const auto& line : Lines(testing::ReadFileOrEmpty(log))) {
    Json m = J(line);
    if (m.contains("start")) {
      // The log's start entry holds the server's pid. The loop gives it about 5 seconds to go
      // after the program has ended, and the check that follows demands that the pid no longer
      // exists.
      for (int i = 0; i < 100 && ::kill(m["start"].get<pid_t>(), 0) == 0; ++i) usleep(50000);
      EXPECT_NE(::kill(m["start"].get<pid_t>(), 0), 0) << "the server outlived the program";
    }
    if (m.is_object() && m["method"] == "tools/call") {
      called = true;
      // The arguments are compared whole, so a reason passed on to the server would fail here.
      EXPECT_EQ(m["params"], J(R"({"name":"echo","arguments":{"message":"from the model"}})"));
    }
  }
  // Without this, a log that lacks the call would pass, since the comparison inside the loop would
  // never run.
  EXPECT_TRUE(called);
}

}  // namespace
}  // namespace skarnolith
