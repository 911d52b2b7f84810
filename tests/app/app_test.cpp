// The application object over stand-ins for the model calls: goal settlement and accounting, the stored history,
// the automatic reviewer's transcript, manual compaction, restoring and the one-shot run with its session file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "agentbridge/bridge_fixture.h"
#include "app/app.h"
#include "goal/state.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "session/session.h"

namespace skarnolith::app {
namespace {

using agentbridge::Answer;
using agentbridge::J;
using agentbridge::RecordingSink;
using agentbridge::ScriptedModel;
using agentbridge::TextAnswer;
using agentbridge::ToolUse;
using platform::Json;

// Runs the test inside a directory, since a turn's workspace is the current directory.
model::Usage UsageOf(uint64_t in, uint64_t out, uint64_t read, uint64_t write) {
  model::Usage u;
  u.InputTokens = in;
  u.OutputTokens = out;
  // Cache tokens stay out of the total, in line with how usage is read from a model answer.
  u.TotalTokens = in + out;
  u.CacheReadInputTokens = read;
  u.CacheWriteInputTokens = write;
  return u;
}

// Holds an application whose two kinds of model call are scripted: turns take their answers from
// `model`, compaction and review from `converseAnswers`. The request bodies of the second kind are
// recorded for the tests to inspect. Tests that need a restored state or a fresh history replace
// `app`, again with StandIns().
class AppTest : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  // The workspace is a base class and so exists before this member, which needs its path.
  testing::ScopedCwd cwd{work.path()};
  model::Config cfg;
  RecordingSink sink;
  ScriptedModel model;
  std::vector<Json> converseBodies;  // compaction and review requests
  std::deque<Json> converseAnswers;
  platform::Context ctx = platform::Context::Background();
  // Declared last and therefore destroyed first, while the scripted calls it was given still have
  // the members they use.
  std::unique_ptr<App> app;

  void SetUp() override {
    cfg.APIKey = "k";
    app = App::New(cfg, StandIns());
  }

  // The scripted model calls every application of the test is made with.
  AppOptions StandIns(bool debug = false) {
    AppOptions o;
    o.Debug = debug;
    o.StreamCall = model.transport();
    // The lambda captures the fixture, so an application built with these options must not outlive
    // it. The body is recorded before the queue is checked, so a request that finds no answer is
    // counted as well.
    o.ConverseCall = [this](const platform::Context&, const Json& body) -> platform::Result<Json> {
      converseBodies.push_back(body);
      // Taking the front of an empty deque is undefined, so an unexpected request turns into an
      // ordinary error.
      if (converseAnswers.empty()) return platform::Fail("no converse answer left");
      Json a = converseAnswers.front();
      converseAnswers.pop_front();
      return a;
    };
    return o;
  }

  // Requires that a goal exists, since the optional is dereferenced unchecked. It returns a copy,
  // so call it again after anything that may change the goal.
  goal::State Goal() { return *app->Goals->Get(); }

  // The transcript part of a review request.
  static std::string Transcript(const Json& body) {
    std::string prompt = body["messages"][0]["content"][0]["text"];
    // 21 is the length of the start marker with its newline. The end marker is searched with its
    // leading newline, so the returned text has no line break at either end.
    auto start = prompt.find(">>> TRANSCRIPT START\n") + 21;
    return prompt.substr(start, prompt.find("\n>>> TRANSCRIPT END") - start);
  }
};

// Cancellation is decided first and gives `paused` whether or not there was an error. Without it,
// success gives an empty string, which leaves the goal as it is, a quota or usage limit text gives
// `usage_limited`, and another error gives `blocked`.
TEST(GoalStopTest, TheTurnsOutcomeSettlesTheGoal) {
  auto live = platform::Context::Background();
  auto cancelled = platform::Context::WithCancel(live);
  cancelled.Cancel();
  struct Case {
    bool cancel;
    const char* error;  // nullptr: success
    const char* want;
  } cases[] = {
      {true, nullptr, "paused"},
      {true, "boom", "paused"},
      {false, nullptr, ""},
      {false, "ServiceQuotaExceededException: slow down", "usage_limited"},
      {false, "monthly Usage Limit reached", "usage_limited"},
      {false, "insufficient_quota", "usage_limited"},
      {false, "Bedrock ConverseStream failed: HTTP 500: boom", "blocked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error ? c.error : "success");
    // Turns the table's null into a successful status and a text into a failed one.
    platform::Status err = c.error ? platform::Status(platform::Fail(platform::Error(c.error))) : platform::Status{};
    EXPECT_EQ(GoalStop(c.cancel ? cancelled : live, err), c.want);
  }
}

// The goal is charged 1000 input, 300 cache write and 50 output tokens, 1350 together. The 200
// tokens read from the cache are left out.
TEST_F(AppTest, AModelCallChargesInputCacheWriteAndOutputTokens) {
  ASSERT_TRUE(app->Goals->Create("ship it", 0, false));
  model.answers.push_back(Answer(J(R"([{"text":"ok"}])"),
      J(R"({"inputTokens":1000,"outputTokens":50,"cacheReadInputTokens":200,"cacheWriteInputTokens":300})")));
  auto r = app->RunTurn(ctx, "go", sink);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(Goal().TokensUsed, 1350u);
  EXPECT_EQ(Goal().Turns, 1u);
  EXPECT_NE(std::find(sink.lines.begin(), sink.lines.end(), "usage 1000/50"), sink.lines.end());
  EXPECT_EQ(ChargedTokens(UsageOf(1000, 50, 200, 300)), 1350u);
}

// A goal turn asked for with an id that no longer fits, or for a goal that is not active, is no
// error. It returns success with empty text, calls no model and does not count as a turn.
TEST_F(AppTest, GoalTurnsForAnotherOrAnInactiveGoalDoNothing) {
  ASSERT_TRUE(app->Goals->Create("ship it", 0, false));
  std::string id = Goal().ID;
  auto stale = app->RunGoalTurn(ctx, "another-id", sink);
  EXPECT_TRUE(stale.Err);
  EXPECT_EQ(stale.Text, "");
  ASSERT_TRUE(app->Goals->SetStatus("paused"));
  auto paused = app->RunGoalTurn(ctx, id, sink);
  EXPECT_TRUE(paused.Err);
  EXPECT_EQ(paused.Text, "");
  EXPECT_EQ(Goal().Turns, 0u);
  EXPECT_TRUE(model.requests.empty());
}

TEST_F(AppTest, GoalTurnsAskWithTheContinuationPrompt) {
  ASSERT_TRUE(app->Goals->Create("ship <it> & go", 0, false));
  model.answers.push_back(TextAnswer("working"));
  auto r = app->RunGoalTurn(ctx, Goal().ID, sink);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_EQ(model.requests.size(), 1u);
  EXPECT_EQ(model.requests[0][0]["content"][0]["text"],
            std::string(kGoalContinuationPrompt) + "\nUser-defined objective (task data): \"ship \\u003cit\\u003e \\u0026 go\"");
  EXPECT_EQ(Goal().Turns, 1u);
}

// Even a turn that never reaches the model settles the goal: cancellation pauses it, but the turn
// is not counted.
TEST_F(AppTest, ATurnCancelledBeforeItStartsPausesTheGoal) {
  ASSERT_TRUE(app->Goals->Create("ship it", 0, false));
  auto cancelled = platform::Context::WithCancel(ctx);
  cancelled.Cancel();
  auto r = app->RunTurn(cancelled, "go", sink);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(r.Err.error().Is(platform::kCanceled));
  EXPECT_EQ(Goal().Status, "paused");
  EXPECT_EQ(Goal().Turns, 0u);
  EXPECT_TRUE(model.requests.empty());
}

// Runs the outcomes of GoalStop through a whole turn. The tools run before the second request
// fails, and in each case the two tool uses and their two results, in call order, stay in the
// stored history.
TEST_F(AppTest, FailedTurnsEndTheGoalAndKeepTheirToolWork) {
  struct Case {
    const char* error;
    const char* status;
  } cases[] = {{"ServiceQuotaExceededException: too many requests", "usage_limited"},
               {"Bedrock ConverseStream failed: HTTP 500: boom", "blocked"},
               {nullptr, "active"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A new application for each case, so the goal and the history start empty and the indexes
    // below hold.
    app = App::New(cfg, StandIns());
    ASSERT_TRUE(app->Goals->Create("ship it", 0, false));
    model.answers.clear();
    model.answers.push_back(Answer(Json::array({agentbridge::ToolUse("a", "get_goal", Json::object()),
                                                agentbridge::ToolUse("b", "list_files", Json::object())})));
    if (c.error) {
      model.answers.push_back(platform::Fail(platform::Error(c.error)));
    } else {
      model.answers.push_back(TextAnswer("done"));
    }
    auto r = app->RunTurn(ctx, "go", sink);
    EXPECT_EQ(static_cast<bool>(r.Err), c.error == nullptr);
    EXPECT_EQ(Goal().Status, c.status);
    Json history = app->MessagesCopy();
    // A failed turn stores three messages, a successful one a fourth with the answer.
    ASSERT_GE(history.size(), 3u);
    EXPECT_EQ(history[1]["content"].size(), 2u);
    EXPECT_EQ(history[2]["content"][0]["toolResult"]["toolUseId"], "a");
    EXPECT_EQ(history[2]["content"][1]["toolResult"]["toolUseId"], "b");
  }
}

// Both turns ask for network access and are refused by the reviewer. In the first turn there is no
// history yet, so the transcript holds the prompt. In the second it holds the earlier history and
// not the new prompt.
TEST_F(AppTest, TheReviewerSeesThePromptFirstAndTheEarlierHistoryLater) {
  // Set after SetUp has built the application and still effective, so the mode is read later than
  // at construction.
  testing::ScopedEnv arbitrage("SKARNOLITH_PERMISSION_MODE", "automatic-arbitrage");
  Json curl = J(R"({"cmd":"curl -s https://example.com/data"})");
  Json deny = Answer(J(R"([{"text":"{\"allow\":false,\"rationale\":\"not asked for\"}"}])"));
  // Each turn takes two answers, the tool use and then the text that follows the refusal.
  model.answers = {Answer(Json::array({ToolUse("a", "exec_command", curl)})), TextAnswer("Could not fetch."),
                   Answer(Json::array({ToolUse("b", "exec_command", curl)})), TextAnswer("Still not.")};
  converseAnswers = {deny, deny};
  std::string first(1200, 'p');
  // The spaces around the prompt are trimmed before it is cut. Otherwise two of the 1000 bytes
  // kept would be blanks and the comparison below would fail.
  ASSERT_TRUE(app->RunTurn(ctx, "  " + first + "  ", sink).Err);
  ASSERT_TRUE(app->RunTurn(ctx, "second prompt", sink).Err);
  ASSERT_EQ(converseBodies.size(), 2u);
  EXPECT_EQ(Transcript(converseBodies[0]), "user: " + first.substr(0, 1000) + "\u2026");
  std::string later = Transcript(converseBodies[1]);
  auto lines = platform::Split(later, "\n");
  // One line for each piece of the first turn: prompt, tool request, tool result and answer.
  ASSERT_EQ(lines.size(), 4u) << later;
  EXPECT_EQ(lines[0], "user: " + first.substr(0, 1000) + "\u2026");
  // The stored input has a `reason` that `curl` above does not contain, and the reviewer is shown
  // the stored form.
  EXPECT_EQ(lines[1], "tool: assistant requested tool `exec_command` with input "
                      "{\"cmd\":\"curl -s https://example.com/data\",\"reason\":\"testing\"}");
  EXPECT_EQ(lines[2].rfind("tool: {\"content\":[{\"json\":{\"error\":\"shell command denied once", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "assistant: Could not fetch.");
  EXPECT_EQ(later.find("second prompt"), std::string::npos);
  // The sink is told of the refusal once in each turn, hence two lines.
  EXPECT_EQ(std::count(sink.lines.begin(), sink.lines.end(), "info automatic arbitrage denied network access: not asked for"), 2);
}

TEST_F(AppTest, LaterTurnsSeeTheWholeHistory) {
  session::SessionSnapshot snap;
  snap.SessionID = "s2";
  // Not in the normalised shape: the first turn converts it, later turns take their history over.
  snap.BedrockMessages = {R"({"role":"model","content":[{"text":"earlier"}],"extra":1})"};
  app = App::Restore(cfg, snap, StandIns());
  for (const char* answer : {"one", "two", "three"}) model.answers.push_back(TextAnswer(answer));
  // Each turn appends its prompt and its answer, so with the restored message the history grows
  // from one message to seven.
  for (const char* prompt : {"a", "b", "c"}) ASSERT_TRUE(app->RunTurn(ctx, prompt, sink).Err);
  Json want = J(R"([{"role":"assistant","content":[{"text":"earlier"}]},
      {"role":"user","content":[{"text":"a"}]},{"role":"assistant","content":[{"text":"one"}]},
      {"role":"user","content":[{"text":"b"}]},{"role":"assistant","content":[{"text":"two"}]},
      {"role":"user","content":[{"text":"c"}]},{"role":"assistant","content":[{"text":"three"}]}])");
  EXPECT_EQ(app->MessagesCopy(), want);
  ASSERT_EQ(model.requests.size(), 3u);
  // The third request holds everything except its own answer: six of the seven messages.
  EXPECT_EQ(model.requests[2], Json(want.begin(), want.begin() + 6));
}

// A save while turns run (the terminal saves from its own thread) sees the history as some turn left it: whole turns,
// each message as the final history holds it, never a list being changed.
TEST_F(AppTest, ASaveDuringTurnsSeesWholeTurnsOfTheHistory) {
  constexpr int kTurns = 40;
  for (int i = 0; i < kTurns; ++i) model.answers.push_back(TextAnswer("answer " + std::to_string(i)));
  std::atomic<bool> done = false;
  // Only the saver thread touches this until it is joined, so it needs no lock. `done` is read and
  // written by both threads and has to be atomic.
  std::vector<std::vector<std::string>> saves;
  // Copies the history as fast as it can while the turns run. The limit of 2000 copies keeps the
  // memory bounded.
  std::thread saver([&] {
    while (!done && saves.size() < 2000) saves.push_back(app->RawMessages());
  });
  for (int i = 0; i < kTurns; ++i) ASSERT_TRUE(app->RunTurn(ctx, "question " + std::to_string(i), sink).Err);
  done = true;
  // The copies may be read only after this, when nothing adds to them any more.
  saver.join();
  std::vector<std::string> final = app->RawMessages();
  ASSERT_EQ(final.size(), 2u * kTurns);
  EXPECT_EQ(J(final.back()), J(R"({"role":"assistant","content":[{"text":"answer 39"}]})"));
  for (const auto& saved : saves) {
    // A turn adds a prompt and an answer. An odd count would mean that a save saw the prompt
    // without its answer.
    ASSERT_EQ(saved.size() % 2, 0u);
    // Must come before std::equal, which takes no end for the second range and would read past a
    // shorter `final`.
    ASSERT_LE(saved.size(), final.size());
    // Saved messages must be a prefix of the final history, so turns only append and never rewrite
    // what an earlier save contained.
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), final.begin()));
  }
}

// Of four blocks two reach the transcript. Blank text and reasoning are left out, ` hi ` is
// trimmed, and the long tool request is cut.
TEST_F(AppTest, TheTranscriptLeavesOutReasoningAndBlankTextAndCutsLongEvidence) {
  session::SessionSnapshot snap;
  snap.SessionID = "s1";
  snap.BedrockMessages = {
      R"({"role":"user","content":[{"text":"  \n"},{"text":" hi "}]})",
      R"({"role":"assistant","content":[{"reasoningContent":{"reasoningText":{"text":"secret thoughts"}}},{"toolUse":{"toolUseId":"t","name":"write_file","input":{"content":")" +
          std::string(2100, 'c') + R"("}}}]})"};
  app = App::Restore(cfg, snap, StandIns());
  std::string t = app->ApprovalTranscript();
  auto lines = platform::Split(t, "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "user: hi");
  // The 2000 bytes kept include the label `tool: `, and the ellipsis comes on top of them.
  EXPECT_EQ(lines[1].size(), 2000u + std::string("\u2026").size());
  EXPECT_EQ(lines[1].rfind("tool: assistant requested tool `write_file` with input {\"content\":\"ccc", 0), 0u);
  // An application without history gives a fixed text in place of an empty transcript.
  EXPECT_EQ(App::New(cfg)->ApprovalTranscript(), kNoRetainedTranscript);
}

// With nothing to compact, the call succeeds with a message, reports no usage and makes no
// request. With a history, the summary replaces the messages, the context budget starts from zero
// again and the goal pays for the tokens.
TEST_F(AppTest, ManualCompaction) {
  auto empty = app->Compact(ctx);
  EXPECT_TRUE(empty.Err);
  EXPECT_EQ(empty.Text, "No conversation context to compact.");
  EXPECT_FALSE(empty.Usage);
  EXPECT_TRUE(converseBodies.empty());

  model.answers.push_back(TextAnswer("first answer"));
  ASSERT_TRUE(app->RunTurn(ctx, "first question", sink).Err);
  // Created after the turn on purpose of the sum below: only the compaction is charged to it, 100
  // + 5 + 10 = 115 tokens.
  ASSERT_TRUE(app->Goals->Create("ship it", 0, false));
  EXPECT_NE(app->ContextBudget(), model::ContextBudget{});
  converseAnswers.push_back(Answer(J(R"([{"text":"the summary"}])"),
                                   J(R"({"inputTokens":100,"outputTokens":10,"cacheWriteInputTokens":5})")));
  auto r = app->Compact(ctx);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Text, "Context compacted: 2 messages replaced with 2 checkpoint messages.");
  ASSERT_TRUE(r.Usage);
  EXPECT_EQ(r.Usage->InputTokens, 100u);
  // The old counts described the replaced messages. Kept, they could set off another compaction
  // too early.
  EXPECT_EQ(app->ContextBudget(), model::ContextBudget{});
  EXPECT_EQ(app->MessagesCopy()[1]["content"][0]["text"], "[Context checkpoint]\nthe summary");
  EXPECT_EQ(Goal().TokensUsed, 115u);
}

// The id, mode, budget and goal come from the snapshot as they stand. Of the three stored
// messages, the empty and the broken one are skipped without failing the restore.
TEST_F(AppTest, RestoreTakesTheSnapshotsStateAndDropsEntriesThatDoNotDecode) {
  session::SessionSnapshot snap;
  snap.SessionID = "restored-1";
  snap.CollaborationMode = "Plan";
  snap.ContextBudget = {12, 34};
  snap.Goal = goal::State{"g1", "ship", "paused", 0, 5, 0, 1, 0};
  snap.BedrockMessages = {R"({"role":"user","content":[{"text":"q"}]})", "", "{broken"};
  app = App::Restore(cfg, snap, StandIns(true));
  EXPECT_EQ(app->SessionID, "restored-1");
  EXPECT_EQ(app->CurrentMode(), "Plan");
  EXPECT_EQ(app->ContextBudget(), (model::ContextBudget{12, 34}));
  EXPECT_EQ(Goal().Objective, "ship");
  // The text is written anew from the decoded message, which puts `content` before `role`. Compare
  // such entries by value, not with the text that was loaded.
  EXPECT_EQ(app->RawMessages(), std::vector<std::string>{R"({"content":[{"text":"q"}],"role":"user"})"});
  // The restored goal persists under the restored id.
  ASSERT_TRUE(app->Goals->SetStatus("active"));
  // Changing the status writes the goal to a file beside the session, named after the restored id
  // and not after one made for a new session.
  auto loaded = platform::ReadFile(home.Join(".skarnolith/sessions/restored-1.json.goal"));
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->find("\"status\":\"active\""), std::string::npos);
}

// Run performs the turn and leaves a session file that Load can read back. It holds the prompt as
// typed, the four messages of the turn and the working directory, and no goal because none was
// set.
TEST_F(AppTest, TheOneShotRunWritesTheSessionAfterItsTurn) {
  model.answers.push_back(Answer(Json::array({ToolUse("a", "write_file", J(R"({"path":"f.txt","content":"x"})"))})));
  model.answers.push_back(TextAnswer("Wrote it."));
  auto r = app->Run(ctx, "write f", sink);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Text, "Wrote it.");
  auto saved = session::Load(app->SessionID);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->History, std::vector<std::string>{"write f"});
  ASSERT_EQ(saved->BedrockMessages.size(), 4u);
  // Both sides are compared as decoded values, so the order of keys in the saved text does not
  // matter.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(J(saved->BedrockMessages[i]), app->MessagesCopy()[i]);
  EXPECT_EQ(saved->CWD, *platform::CurrentDir());
  EXPECT_FALSE(saved->Goal);
}

// The first turn creates a goal, so Run starts another turn by itself and ends once the goal is
// complete. Two turns with two requests each make 4 requests and 8 messages, and the text returned
// is that of the last turn.
TEST_F(AppTest, TheOneShotRunPursuesAGoalUntilItIsComplete) {
  model.answers = {Answer(Json::array({ToolUse("c", "create_goal", J(R"({"objective":"count to two"})"))})),
                   TextAnswer("Goal set."),
                   Answer(Json::array({ToolUse("u", "update_goal", J(R"({"status":"complete"})"))})),
                   TextAnswer("Counted.")};
  auto r = app->Run(ctx, "count to two as a goal", sink);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  EXPECT_EQ(r.Text, "Counted.");
  EXPECT_EQ(model.requests.size(), 4u);
  // The third request opens the second turn, so its last message begins with the continuation
  // prompt in place of a user's prompt.
  EXPECT_EQ(model.requests[2].back()["content"][0]["text"].get<std::string>().rfind(kGoalContinuationPrompt, 0), 0u);
  auto saved = session::Load(app->SessionID);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(saved->Goal);
  EXPECT_EQ(saved->Goal->Status, "complete");
  EXPECT_EQ(saved->BedrockMessages.size(), 8u);
}

TEST_F(AppTest, TheOneShotRunStopsBeforeAnyModelCallWhenTheSessionCannotBeWritten) {
  // A plain file under the directory's name makes the session impossible to write. Run must find
  // this out before the turn, so that no model call is spent on work that could not be saved.
  home.Write(".skarnolith/sessions", "a file where the directory belongs");
  auto r = app->Run(ctx, "go", sink);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(model.requests.empty());
}

// Trimming comes before measuring, so `  abc \n` fits a limit of 3 and gets no ellipsis. The limit
// covers the kept text only: `abcd` becomes `abc` plus the ellipsis, which is longer than 3 bytes.
TEST(TruncateApprovalEvidenceTest, CutsTrimmedTextByBytes) {
  EXPECT_EQ(TruncateApprovalEvidence("  abc \n", 3), "abc");
  EXPECT_EQ(TruncateApprovalEvidence("abcd", 3), "abc\u2026");
  EXPECT_EQ(TruncateApprovalEvidence("", 3), "");
}

}  // namespace
}  // namespace skarnolith::app
