// The chat's Model as a state machine: messages in, state and frames out. Turns run through the real application
// object over a scripted stand-in for the model call, on the test's own thread, and what they report is handed to
// Update in order, as the event loop would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>

#include "agentbridge/bridge_fixture.h"
#include "app/app.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "session/session.h"
#include "support/test_support.h"
#include "ui/model.h"
#include "ui/term/text.h"

namespace skarnolith::ui {

using model::EntryKind;
using model::TranscriptEntry;

// The Model's state, for the tests.
struct ModelProbe {
  // Holds a reference, not a copy, so a probe and whatever it returns by reference last no longer
  // than the Model they came from. Start replaces the fixture's Model; fetch them again through
  // P() afterwards.
  Model& m;
  std::vector<TranscriptEntry>& entries() { return m.entries_; }
  std::vector<std::string>& queued() { return m.queued_; }
  std::vector<std::string>& history() { return m.history_; }
  ui::Composer& composer() { return m.composer_; }
  bool running() const { return m.running_; }
  // -1 while the plan prompt is closed, otherwise the index of the highlighted option: it opens at
  // 0 and "down" moves it to 1.
  int& planPrompt() { return m.plan_prompt_; }
  // -1 when no entry is being streamed into, which is the state a turn's end must restore.
  int streaming() const { return m.streaming_; }
  bool follow() const { return m.transcript_follow_; }
  int scroll() const { return m.transcript_scroll_; }
  int lines() const { return m.transcript_lines_; }
  int viewport() const { return m.transcript_viewport_; }
  std::optional<ApprovalState>& approval() { return m.approval_; }
  TranscriptRenderCache& cache() { return m.transcript_cache_; }
  void setClock(Clock c) { m.clock_ = std::move(c); }
};

namespace {

using platform::Json;

// The end status of a cancelled turn. Tests pass it in a TurnDoneMsg to stand for an interruption,
// which must leave no Error entry, unlike a failure such as "boom".
const platform::Status kCanceledErr = platform::Fail(platform::Error("context canceled", &platform::kCanceled));

// Plays the event loop for a Model on the test's thread. Key, Type and Submit feed Update and
// return the command it gives back; nothing runs that command by itself, so a submitted turn
// counts as running until the test calls Finish or hands in a TurnDoneMsg of its own. The clock
// stands still unless a test moves it.
class ModelTest : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  // The base class has already built work when this member is initialised, so its path can be used
  // here.
  testing::ScopedCwd cwd{work.path()};
  model::Config cfg;
  agentbridge::ScriptedModel scripted;
  // The application's streaming model call: the scripted model unless a test replaces it.
  agentbridge::Transport streamCall = scripted.transport();
  // Declared before m, since members are destroyed in reverse order: at the end of a test the
  // Model goes before the App it was built on.
  std::unique_ptr<app::App> app;
  std::unique_ptr<Model> m;
  // Guards sent, because a turn may run and report on another thread, as in the ctrl+c test.
  std::mutex mu;
  std::deque<term::Msg> sent;  // what turns reported, waiting for the loop
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  // Some tests call this again in mid-test to get a new App and Model with an empty composer and
  // transcript. It does not reset scripted, sent or clock, so those carry over from one round to
  // the next.
  void SetUp() override {
    cfg.APIKey = "k";
    app = app::App::New(cfg, {.StreamCall = [this](const platform::Context& ctx, const Json& messages,
                                                    const model::CollaborationMode& mode, const Json& specs,
                                                    const provider::DeltaCallback& onText,
                                                    const provider::DeltaCallback& onReasoning) {
                                // Reads streamCall at the moment of the call, so a test can
                                // replace the transport after the App has been built.
                                return streamCall(ctx, messages, mode, specs, onText, onReasoning);
                              }});
    Start(nullptr);
  }

  // A null snapshot starts a fresh session, any other resumes from it. Each new Model needs its
  // clock, its message sink and its size again, because these belong to the Model and not to the
  // fixture.
  void Start(const session::SessionSnapshot* snapshot) {
    m = std::make_unique<Model>(*app, snapshot);
    P().setClock([this] { return clock; });
    m->SetProgram([this](term::Msg msg) {
      std::lock_guard lock(mu);
      sent.push_back(std::move(msg));
    });
    // Until it gets a size, a Model draws nothing but a start-up line, so each one gets a window
    // before a test looks at it.
    Size(120, 30);
  }

  ModelProbe P() { return ModelProbe{*m}; }

  // key is the name of the key and text what it types; keys that type nothing, such as "esc" or
  // "up", leave text empty.
  term::Cmd Key(const std::string& key, const std::string& text = "") { return m->Update(term::KeyMsg{key, text}); }
  // Sends one key message per byte, so s has to be ASCII: a multi-byte character would arrive as
  // several broken keys. Only the last key's command is returned.
  term::Cmd Type(const std::string& s) {
    term::Cmd last;
    for (char c : s) last = c == ' ' ? Key("space", " ") : Key(std::string(1, c), std::string(1, c));
    return last;
  }
  // Returns the turn's command when the Model was idle. While a turn runs the prompt is queued
  // instead and the result is empty.
  term::Cmd Submit(const std::string& s) {
    Type(s);
    return Key("enter");
  }

  // Runs a turn command to its end, then hands the loop everything it reported and its end message.
  term::Cmd Finish(const term::Cmd& turn) {
    EXPECT_TRUE(turn) << "no turn was started";
    if (!turn) return nullptr;
    term::Msg done = turn();
    // The messages are moved out under the lock and handled after it is released, so a message
    // sent from within Update could take mu again without a deadlock.
    std::deque<term::Msg> reported;
    {
      std::lock_guard lock(mu);
      reported.swap(sent);
    }
    for (auto& msg : reported) m->Update(msg);
    // The end message comes last, after the deltas and tool lines it closes. The command returned
    // is the next turn if a prompt was queued.
    return m->Update(done);
  }

  // The texts of one kind of entry in transcript order, so tests can count and compare them
  // without depending on the entries between them.
  std::vector<std::string> Texts(EntryKind kind) {
    std::vector<std::string> out;
    for (const auto& e : P().entries()) {
      if (e.Kind == kind) out.push_back(e.Text);
    }
    return out;
  }

  std::string Screen() { return term::StripANSI(m->View().Content); }
  std::vector<std::string> Rows() { return platform::Split(Screen(), "\n"); }
  void Size(int w, int h) { m->Update(term::WindowSizeMsg{w, h}); }
};

// Covers the three ways to start: a fresh session gets the banner, a resumed one without a
// transcript gets a shorter banner and the "resumed" line, and one with a transcript gets its old
// entries and the "resumed" line but no banner.
TEST_F(ModelTest, StartBannersForFreshAndResumedSessions) {
  EXPECT_EQ(P().entries(), (std::vector<TranscriptEntry>{
                               {EntryKind::Debug, "skarnolith interactive mode. Ctrl-C or :quit exits; Ctrl-Z suspends."}}));

  auto debugApp = app::App::New(cfg, {.Debug = true});
  Model withDebug(*debugApp, nullptr);
  EXPECT_EQ(ModelProbe{withDebug}.entries().back().Text, "debug enabled; session_id=" + debugApp->SessionID);

  session::SessionSnapshot empty;
  empty.SessionID = app->SessionID;
  Start(&empty);
  EXPECT_EQ(P().entries(), (std::vector<TranscriptEntry>{
                               {EntryKind::Debug, "skarnolith interactive mode. Ctrl-C exits; Ctrl-Z suspends."},
                               {EntryKind::Info, "resumed session " + app->SessionID}}));

  session::SessionSnapshot full;
  // The last field is the streaming flag. The answer was saved while still streaming, and it must
  // come back closed, or the next delta would be appended to "half an answ".
  full.Transcript = {{EntryKind::User, "hi", false}, {EntryKind::Assistant, "half an answ", true}};
  full.History = {"hi"};
  full.CWD = "/somewhere";
  Start(&full);
  EXPECT_EQ(P().entries(), (std::vector<TranscriptEntry>{{EntryKind::User, "hi", false},
                                                         {EntryKind::Assistant, "half an answ", false},
                                                         {EntryKind::Info, "resumed session " + app->SessionID}}));
  EXPECT_EQ(P().history(), std::vector<std::string>{"hi"});
  // A delta now starts a new answer instead of joining the restored one.
  m->Update(DeltaMsg{"new"});
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::Assistant, "new", true}));
}

TEST_F(ModelTest, StreamingDeltasReasoningAndDone) {
  struct Step {
    term::Msg msg;
    std::vector<TranscriptEntry> tail;  // the last entries afterwards
  };
  // The steps build on each other in one Model. Reasoning and answer stream into separate entries,
  // and the first delta leaves the reasoning open; DoneMsg then closes both. After it a delta
  // opens a new entry, so "again" does not become "Helloagain". AssistantMsg adds a finished entry
  // of its own.
  std::vector<Step> steps = {
      {ReasoningMsg{"think"}, {{EntryKind::Reasoning, "think", true}}},
      {ReasoningMsg{"ing"}, {{EntryKind::Reasoning, "thinking", true}}},
      {DeltaMsg{"Hel"}, {{EntryKind::Reasoning, "thinking", true}, {EntryKind::Assistant, "Hel", true}}},
      {DeltaMsg{"lo"}, {{EntryKind::Reasoning, "thinking", true}, {EntryKind::Assistant, "Hello", true}}},
      {DoneMsg{}, {{EntryKind::Reasoning, "thinking", false}, {EntryKind::Assistant, "Hello", false}}},
      {DeltaMsg{"again"}, {{EntryKind::Assistant, "Hello", false}, {EntryKind::Assistant, "again", true}}},
      {ReasoningMsg{"second"}, {{EntryKind::Assistant, "again", true}, {EntryKind::Reasoning, "second", true}}},
      {AssistantMsg{"whole"}, {{EntryKind::Reasoning, "second", true}, {EntryKind::Assistant, "whole", false}}},
      {InfoMsg{"note"}, {{EntryKind::Assistant, "whole", false}, {EntryKind::Info, "note", false}}},
      {DebugMsg{"hidden without debug"}, {{EntryKind::Assistant, "whole", false}, {EntryKind::Info, "note", false}}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    m->Update(steps[i].msg);
    auto& e = P().entries();
    // Without this check a transcript shorter than the expected tail would make the subtraction
    // below point before its first entry.
    ASSERT_GE(e.size(), steps[i].tail.size());
    std::vector<TranscriptEntry> tail(e.end() - static_cast<long>(steps[i].tail.size()), e.end());
    EXPECT_EQ(tail, steps[i].tail) << "step " << i;
  }
}

// A stream that breaks sends no DoneMsg, so the end of the turn has to close the open entry
// itself. If it did not, the later delta would give "cut offnext" instead of two answers.
TEST_F(ModelTest, TurnEndClearsStreamingEvenWithoutDone) {
  m->Update(DeltaMsg{"cut off"});
  m->Update(TurnDoneMsg{"", platform::Fail(platform::Error("stream broke"))});
  for (const auto& e : P().entries()) EXPECT_FALSE(e.Streaming) << e.Text;
  EXPECT_EQ(P().streaming(), -1);
  EXPECT_EQ(Texts(EntryKind::Error), std::vector<std::string>{"stream broke"});
  m->Update(DeltaMsg{"next"});
  EXPECT_EQ(Texts(EntryKind::Assistant), (std::vector<std::string>{"cut off", "next"}));
}

TEST_F(ModelTest, APromptRunsATurnAndIsSaved) {
  scripted.answers.push_back(agentbridge::TextAnswer("Hi **there**"));
  // Submitting changes the state at once: the entry, the history and the cleared composer are
  // checked before the turn's command has run at all.
  term::Cmd turn = Submit("hello");
  EXPECT_TRUE(P().running());
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "hello", false}));
  EXPECT_EQ(P().history(), std::vector<std::string>{"hello"});
  EXPECT_EQ(P().composer().Value(), "");

  // The turn's length is measured on the fixture's clock between submission and end: 61 seconds
  // are shown as "1m 01s".
  clock += std::chrono::seconds(61);
  Finish(turn);
  EXPECT_FALSE(P().running());
  EXPECT_EQ(Texts(EntryKind::Assistant), std::vector<std::string>{"Hi **there**"});
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::Status, "─ Worked for 1m 01s ─", false}));

  auto saved = session::Load(app->SessionID);
  ASSERT_TRUE(saved) << saved.error().message();
  // Equality with the current entries, the "Worked for" line included, shows that the session is
  // saved after the turn's closing entries have been added.
  EXPECT_EQ(saved->Transcript, P().entries());
  EXPECT_EQ(saved->History, std::vector<std::string>{"hello"});
  EXPECT_EQ(saved->BedrockMessages.size(), 2u);  // the prompt and the answer
  EXPECT_EQ(saved->CWD, *platform::CurrentDir());
}

TEST_F(ModelTest, AQueuedPromptInterruptsAtTheNextToolCallAndIsSentAfterTheTurn) {
  // This command is never run. The test hands in the messages such a turn would send, so it
  // decides exactly when the tool call and the end arrive.
  term::Cmd first = Submit("first");
  ASSERT_TRUE(first);
  // Typing works while a turn runs; a paste is dropped.
  m->Update(term::PasteMsg{"pasted"});
  EXPECT_EQ(P().composer().Value(), "");
  // An empty command means that no second turn was started; the prompt waits in the queue and
  // shows as a Queued entry with a suffix.
  EXPECT_FALSE(Submit("second"));
  EXPECT_EQ(P().queued(), std::vector<std::string>{"second"});
  EXPECT_EQ(P().entries().back().Kind, EntryKind::Queued);
  EXPECT_EQ(P().entries().back().Text, "second" + std::string(kQueuedSuffix));

  model::ToolCall call{"c1", "exec_command", Json{{"cmd", "make"}, {"reason", "build"}}};
  // A tool call is the point where a waiting prompt interrupts the turn. The second call must not
  // add a second status line.
  m->Update(ToolCallMsg{call});
  m->Update(ToolCallMsg{call});  // one interruption, one line
  EXPECT_EQ(Texts(EntryKind::Status), std::vector<std::string>{kInterruptedText});

  // The first turn never asked the model, so this answer is still there for the second one when
  // Finish runs it.
  scripted.answers.push_back(agentbridge::TextAnswer("second answer"));
  // Ending the turn takes the prompt from the queue, replaces its Queued entry by a User entry and
  // returns the new turn's command. The history does not grow here, because the prompt was
  // recorded when it was submitted.
  term::Cmd next = m->Update(TurnDoneMsg{"", kCanceledErr});
  EXPECT_TRUE(Texts(EntryKind::Error).empty());
  EXPECT_EQ(Texts(EntryKind::Status), std::vector<std::string>{kInterruptedText});  // no working-time line
  EXPECT_TRUE(Texts(EntryKind::Queued).empty());
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "second", false}));
  EXPECT_TRUE(P().queued().empty());
  EXPECT_EQ(P().history(), (std::vector<std::string>{"first", "second"}));  // once each
  Finish(next);
  EXPECT_EQ(Texts(EntryKind::Assistant), std::vector<std::string>{"second answer"});
}

TEST_F(ModelTest, ToolCallsFoldIntoAnExploringGroupOrGetTheirOwnLines) {
  model::ToolCall ls{"c1", "exec_command", Json{{"cmd", "ls"}, {"reason", "look"}}};
  model::ToolCall cat{"c2", "exec_command", Json{{"cmd", "cat a.txt"}, {"reason", "read"}}};
  model::ToolCall write{"c3", "write_file", Json{{"path", "x.txt"}, {"content", "x"}, {"reason", "save"}}};
  // The test rests on these two facts: ls counts as exploring and a write does not. The first also
  // makes the index [0] used on its operations below valid.
  ASSERT_FALSE(ExploringOperations(ls).empty());
  ASSERT_TRUE(ExploringOperations(write).empty());

  m->Update(ToolCallMsg{ls});
  m->Update(ToolResultMsg{ls, "a.txt"});
  m->Update(ToolCallMsg{cat});
  ASSERT_EQ(Texts(EntryKind::Tool).size(), 1u);  // one group for both calls
  // Compared while cat has no result yet. Once its result is in, the same entry changes its text
  // to begin with "• Explored".
  EXPECT_EQ(Texts(EntryKind::Tool)[0], ExploringDisplay({ExploringOperations(ls)[0], ExploringOperations(cat)[0]}, true));
  m->Update(ToolResultMsg{cat, "hello"});
  EXPECT_TRUE(Texts(EntryKind::Tool)[0].starts_with("• Explored")) << Texts(EntryKind::Tool)[0];

  m->Update(ToolCallMsg{write});
  m->Update(ToolResultMsg{write, "{\"ok\":true}"});
  auto tools = Texts(EntryKind::Tool);
  // Three entries: the finished group, the arrow line of the write call and the arrow line of its
  // result. The write does not join the group before it.
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[1], "→ write_file " + ReasonOrArgs(write));
  EXPECT_EQ(tools[2], "← write_file " + Summarize("{\"ok\":true}"));

  // Another exploring call after other lines starts a new group.
  m->Update(ToolCallMsg{ls});
  EXPECT_EQ(Texts(EntryKind::Tool).size(), 4u);
}

TEST_F(ModelTest, EscWhileRunningSendsTheDraftFirst) {
  term::Cmd turn = Submit("work");
  Submit("later");
  Type("now instead");
  Key("esc");
  // The draft goes in front of "later" although it was typed after it, so it is the next prompt to
  // be sent when the interrupted turn ends.
  EXPECT_EQ(P().queued(), (std::vector<std::string>{"now instead", "later"}));
  EXPECT_EQ(P().composer().Value(), "");
  Key("esc");  // a second Esc adds no second line
  EXPECT_EQ(Texts(EntryKind::Status), std::vector<std::string>{kInterruptedText});
  term::Cmd next = m->Update(TurnDoneMsg{"", kCanceledErr});
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "now instead", false}));
  EXPECT_EQ(P().queued(), std::vector<std::string>{"later"});
  // History follows the order of submission, not of sending: "later" already stands before "now
  // instead" while it is still waiting in the queue.
  EXPECT_EQ(P().history(), (std::vector<std::string>{"work", "later", "now instead"}));
  // The entry of "later" stays queued; the one removed was exact.
  EXPECT_EQ(Texts(EntryKind::Queued), std::vector<std::string>{"later" + std::string(kQueuedSuffix)});
  (void)turn;
  (void)next;
}

TEST_F(ModelTest, IdleKeys) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::string composer;
    std::vector<std::string> history;
  };
  // Each pair is a key name and the text it types. In the first case "ab" with the cursor moved
  // left takes the x as "axb"; "end" and "backspace" then remove the b, leaving "ax".
  std::vector<Case> cases = {
      {"typing and editing", {{"a", "a"}, {"b", "b"}, {"left", ""}, {"x", "x"}, {"end", ""}, {"backspace", ""}},
       "ax", {}},
      {"line break keys", {{"a", "a"}, {"shift+enter", ""}, {"b", "b"}, {"ctrl+j", ""}}, "a\nb\n", {}},
      {"word moves", {{"a", "a"}, {"space", " "}, {"b", "b"}, {"alt+left", ""}, {"X", "X"}}, "a Xb", {}},
      {"unbound keys do nothing", {{"a", "a"}, {"f5", ""}, {"ctrl+q", ""}}, "a", {}},
      {"Esc keeps what it clears in the history", {{"k", "k"}, {"esc", ""}}, "", {"k"}},
      {"Esc on an empty composer adds nothing", {{"esc", ""}}, "", {}},
      {"blank submissions do nothing", {{"space", " "}, {"enter", ""}}, " ", {}},
  };
  for (const auto& c : cases) {
    // A new Model for each case, since the composer and the history would otherwise carry over
    // from the case before.
    SetUp();
    for (const auto& [k, t] : c.keys) Key(k, t);
    EXPECT_EQ(P().composer().Value(), c.composer) << c.name;
    EXPECT_EQ(P().history(), c.history) << c.name;
    EXPECT_FALSE(P().running()) << c.name;
  }
}

TEST_F(ModelTest, QuitSuspendAndPathLikePrompts) {
  // A text that begins with a path is a prompt, not a command.
  EXPECT_TRUE(Submit("/tmp/build fails"));
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "/tmp/build fails", false}));
  // Ends the first turn by message, without running its command.
  m->Update(TurnDoneMsg{"", {}});

  for (const std::string quit : {":quit", ":exit"}) {
    SetUp();
    Type("draft");
    // The key only yields a command; the suspend message comes from running it, which the test
    // does itself in place of the loop.
    term::Cmd suspend = Key("ctrl+z");  // saves, then suspends
    ASSERT_TRUE(suspend);
    term::Msg suspended = suspend();
    // The pointer form of any_cast gives null for another message type instead of throwing, so a
    // wrong message fails the check and the test goes on.
    EXPECT_TRUE(std::any_cast<term::SuspendMsg>(&suspended) != nullptr);
    ASSERT_TRUE(session::Load(app->SessionID)) << "ctrl+z saves";
    // The draft is still in the composer. Without the reset the next submission would read
    // "draft:quit" and be sent as a prompt.
    P().composer().Reset();
    term::Cmd end = Submit(quit);
    ASSERT_TRUE(end);
    term::Msg ended = end();
    EXPECT_TRUE(std::any_cast<term::QuitMsg>(&ended) != nullptr) << quit;
    EXPECT_TRUE(P().history().empty()) << quit << " is no prompt";
    EXPECT_FALSE(P().running());
  }
}

TEST_F(ModelTest, HistoryBrowsingKeepsTheDraftWithItsPastes) {
  // Written straight into the Model, so that there are entries to recall without running any
  // turns.
  P().history() = {"one", "two"};
  std::string big(900, 'p');
  m->Update(term::PasteMsg{big});
  Type(" tail");
  Key("up");
  EXPECT_EQ(P().composer().Value(), "two");
  Key("up");
  // A third "up" with two entries in the history stays at the oldest one and does not wrap around.
  Key("up");
  EXPECT_EQ(P().composer().Value(), "one");
  Key("down");
  EXPECT_EQ(P().composer().Value(), "two");
  Key("down");
  EXPECT_EQ(P().composer().Value(), "[Pasted Content 900 chars] tail");
  // The visible marker alone would not prove much: the expanded text shows that the paste behind
  // it came back with the draft.
  EXPECT_EQ(P().composer().Expanded(), big + " tail");

  // Within a multi-row text "up" moves between rows; only the top row recalls history.
  P().composer().SetValue("r1\nr2");
  // The cursor is on the second row after SetValue, so the first "up" only reaches "r1" and the
  // second one recalls "two".
  Key("up");
  EXPECT_EQ(P().composer().Value(), "r1\nr2");
  Key("up");
  EXPECT_EQ(P().composer().Value(), "two");
}

TEST_F(ModelTest, ModeToggleAndPlanNudge) {
  Type("make a plan");
  EXPECT_NE(Screen().find("Create a plan?"), std::string::npos);
  Key("esc");  // hides the nudge, keeps the text
  EXPECT_EQ(P().composer().Value(), "make a plan");
  EXPECT_EQ(Screen().find("Create a plan?"), std::string::npos);
  // With the nudge gone, Esc has its usual effect on an idle composer and clears the text.
  Key("esc");
  EXPECT_EQ(P().composer().Value(), "");

  Key("shift+tab");
  EXPECT_EQ(app->CurrentMode(), "Plan");
  EXPECT_EQ(P().entries().back().Text, "Switched to Plan mode.");
  Key("shift+tab");
  EXPECT_EQ(app->CurrentMode(), "Default");

  Submit("go");
  Key("shift+tab");  // nothing while running
  EXPECT_EQ(app->CurrentMode(), "Default");
}

TEST_F(ModelTest, PlanPromptOpensAfterAPlanAndIgnoresEarlyAnswers) {
  app->SetMode(model::kModePlan);
  term::Cmd turn = Submit("plan it");
  Submit("queued meanwhile");
  m->Update(AssistantMsg{"<proposed_plan>\n1. do it\n</proposed_plan>"});
  // No command comes back although a prompt is queued: the plan prompt holds the queue until it is
  // answered, so the queued text cannot start a turn before the user has decided about the plan.
  EXPECT_FALSE(m->Update(TurnDoneMsg{"", {}}));
  EXPECT_EQ(P().planPrompt(), 0);
  EXPECT_EQ(P().queued().size(), 1u);  // waits while the prompt is open
  EXPECT_NE(Screen().find("Implement this plan?"), std::string::npos);

  // Keys typed just before it opened do not answer it; scrolling still works.
  EXPECT_FALSE(Key("1", "1"));
  EXPECT_EQ(P().planPrompt(), 0);
  Key("down");
  // The clock has not moved since the prompt opened. The delay holds back answers only, so moving
  // the highlight already works.
  EXPECT_EQ(P().planPrompt(), 1);
  Key("pgup");
  EXPECT_FALSE(P().follow());
  Key("ctrl+end");
  EXPECT_TRUE(P().follow());

  // Moves past the delay during which answer keys are ignored.
  clock += std::chrono::seconds(1);
  term::Cmd next = Key("2", "2");  // stays in Plan mode; the queued prompt goes now
  EXPECT_EQ(P().planPrompt(), -1);
  EXPECT_EQ(app->CurrentMode(), "Plan");
  EXPECT_TRUE(next);
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "queued meanwhile", false}));
  (void)turn;

  // Option 1 switches to Default and starts the implementation.
  m->Update(AssistantMsg{"<proposed_plan>again</proposed_plan>"});
  // Ends the turn that the queued prompt started. The queue is now empty and the prompt opens at
  // option 0 again, so "enter" below takes the first option.
  m->Update(TurnDoneMsg{"", {}});
  ASSERT_EQ(P().planPrompt(), 0);
  clock += std::chrono::seconds(1);
  EXPECT_TRUE(Key("enter"));
  EXPECT_EQ(app->CurrentMode(), "Default");
  EXPECT_EQ(P().entries().back(), (TranscriptEntry{EntryKind::User, "Implement the plan.", false}));

  // A compaction never opens it, and a failed turn does not either.
  app->SetMode(model::kModePlan);
  m->Update(CompactDoneMsg{"compacted", std::nullopt, {}});
  EXPECT_EQ(P().planPrompt(), -1);
  m->Update(TurnDoneMsg{"", platform::Fail(platform::Error("boom"))});
  EXPECT_EQ(P().planPrompt(), -1);
}

TEST_F(ModelTest, ScrollingKeys) {
  Size(80, 12);  // 12 rows: 3 composer, footer, status, 7 transcript rows of which 5 are body rows
  for (int i = 0; i < 20; ++i) m->Update(InfoMsg{"line " + std::to_string(i)});
  m->View();
  ASSERT_EQ(P().viewport(), 5);
  // The largest scroll position, at which the last row of the transcript is the last body row on
  // the screen.
  int max = P().lines() - 5;
  EXPECT_EQ(P().scroll(), max);
  struct Step {
    std::string key;
    int scroll;
    bool follow;
  };
  // Each key starts from where the one before left off. A page is the 5 body rows and ctrl+d and
  // ctrl+u move 3. From max - 2, "pgdown" would go past the end, so it stops at max and follows
  // again; "pgup" at 0 stays at 0.
  std::vector<Step> steps = {
      {"pgup", max - 5, false},   {"ctrl+d", max - 2, false}, {"pgdown", max, true}, {"ctrl+u", max - 3, false},
      {"ctrl+home", 0, false},    {"pgup", 0, false},         {"ctrl+end", max, true},
  };
  for (const auto& s : steps) {
    Key(s.key);
    EXPECT_EQ(P().scroll(), s.scroll) << s.key;
    EXPECT_EQ(P().follow(), s.follow) << s.key;
  }
  Key("pgup");
  EXPECT_NE(Screen().find("scroll=manual"), std::string::npos);
  // The transcript grows by this entry, but the scroll position counts from the top, so the rows
  // in view remain the same.
  m->Update(InfoMsg{"new while scrolled"});
  m->View();
  EXPECT_EQ(P().scroll(), max - 5);  // not following: the view stays

  // A transcript shorter than the viewport: the scroll stays 0; pgdown follows, pgup does not.
  SetUp();
  Size(40, 40);
  m->View();
  Key("pgdown");
  EXPECT_EQ(P().scroll(), 0);
  EXPECT_TRUE(P().follow());
  Key("pgup");
  EXPECT_FALSE(P().follow());
}

TEST_F(ModelTest, ApproverWaitsForTheDecisionOrTheEndOfTheTurn) {
  std::vector<term::Msg> asked;
  std::mutex askedMu;
  std::condition_variable askedCv;
  tools::Approver approver = MakeApprover([&](term::Msg msg) {
    std::lock_guard lock(askedMu);
    asked.push_back(std::move(msg));
    askedCv.notify_all();
  });
  // Blocks until the nth request, counted from 1, has been sent. It returns a copy, because a
  // later push_back could move the vector's elements.
  auto waitAsked = [&](size_t n) {
    std::unique_lock lock(askedMu);
    askedCv.wait(lock, [&] { return asked.size() >= n; });
    return asked[n - 1];
  };
  tools::ApprovalRequest req;
  req.Kind = tools::kKindNetwork;
  req.Command = "curl example.com";

  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  std::optional<platform::Result<tools::ApprovalDecision>> got;
  // The approver blocks until it has a decision, so it needs a thread of its own while the test's
  // thread goes on as the event loop.
  std::thread t([&] { got = approver(ctx, req); });
  m->Update(waitAsked(1));
  ASSERT_TRUE(P().approval());
  EXPECT_EQ(P().approval()->Request.Command, "curl example.com");
  Size(120, 60);  // the approval box covers the middle rows of a short screen, the status line among them
  EXPECT_NE(Screen().find("approval pending"), std::string::npos);
  clock += std::chrono::seconds(1);  // answer keys wait a moment after the modal opens
  Key("y", "y");
  // The other thread writes got without a lock; joining first makes it valid to read here.
  t.join();
  // Two levels: the optional says that the approver returned, the result inside it that it
  // returned a decision and not an error.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, tools::ApprovalDecision::AllowOnce);
  EXPECT_FALSE(P().approval());

  // The turn ends while the user is asked: the approver gives up with the context's error; the later answer
  // goes into the channel's free place without blocking the loop.
  got.reset();
  std::thread t2([&] { got = approver(ctx, req); });
  m->Update(waitAsked(2));
  ctx.Cancel();
  // This join would never return if the approver waited for the user alone and not for the context
  // as well.
  t2.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().Is(platform::kCanceled));
  clock += std::chrono::seconds(1);
  Key("n", "n");
  EXPECT_FALSE(P().approval());
}

TEST_F(ModelTest, CtrlCCancelsTheTurnAndFinishSavesWhatTheTurnHandedBack) {
  // The stand-in model asks for a tool, then blocks until the turn is cancelled, as a slow stream would.
  scripted.answers.push_back(
      agentbridge::Answer(Json::array({agentbridge::ToolUse("t1", "read_file", Json{{"path", "missing.txt"}})})));
  // Set when the second model call begins. By then the tool call has been handled, so the
  // cancellation always meets the turn at the same point.
  std::promise<void> blocked;
  streamCall = [&, first = scripted.transport(), calls = 0](
                        const platform::Context& ctx, const Json& messages, const model::CollaborationMode& mode,
                        const Json& specs, const provider::DeltaCallback& onText,
                        const provider::DeltaCallback& onReasoning) mutable -> platform::Result<Json> {
    // The first call plays the scripted tool request. The second signals the test and waits for
    // the cancellation, then fails with the context's error. The counter lives in the lambda,
    // which is why it is mutable.
    if (++calls == 1) return first(ctx, messages, mode, specs, onText, onReasoning);
    blocked.set_value();
    ctx.Wait();
    return platform::Fail(*ctx.Err());
  };
  term::Cmd turn = Submit("long job");
  // The turn blocks inside the model call, so it cannot run on the thread that has to press
  // ctrl+c.
  std::thread t([&] { turn(); });
  blocked.get_future().wait();
  EXPECT_TRUE(Key("ctrl+c"));  // cancels the turn and quits
  // The end of the program waits until the cancelled turn has handed its history back, then saves it.
  EXPECT_TRUE(m->Finish(std::chrono::seconds(60)));
  t.join();
  auto saved = session::Load(app->SessionID);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->History, std::vector<std::string>{"long job"});
  // At least the prompt, the model's tool request and one message after it. The cancelled turn's
  // work up to that point is kept, so a resumed session knows about the tool call.
  ASSERT_GE(saved->BedrockMessages.size(), 3u);
  EXPECT_NE(saved->BedrockMessages[0].find("long job"), std::string::npos);
  EXPECT_NE(saved->BedrockMessages[1].find("t1"), std::string::npos);
}

TEST_F(ModelTest, TheEndOfTheProgramStopsEveryExecSession) {
  process::ExecOptions opts;
  opts.Command = "sleep 60";
  // The command sleeps far longer than this, so its session is still listed after Exec has
  // returned.
  opts.Yield = std::chrono::milliseconds(50);
  ASSERT_TRUE(app->Processes->Exec(platform::Context::Background(), opts));
  ASSERT_EQ(app->Processes->List().size(), 1u);
  EXPECT_TRUE(m->Finish(std::chrono::seconds(1)));
  EXPECT_TRUE(app->Processes->List().empty());
}

// --- the frame ---

TEST_F(ModelTest, FrameLayout) {
  // A Model that never got a window size shows a fixed line in place of a frame.
  Model unsized(*app, nullptr);
  EXPECT_EQ(unsized.View().Content, "Starting skarnolith...");

  Size(60, 24);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 24u);
  EXPECT_TRUE(rows[0].starts_with("─skarnolith──")) << rows[0];
  // The 24 rows are one title row, 17 body rows, a rule, the status line, 3 composer rows and the
  // footer: 1 + 17 + 1 + 1 + 3 + 1.
  EXPECT_EQ(P().viewport(), 17);
  EXPECT_TRUE(rows[18].starts_with("────")) << rows[18];
  EXPECT_TRUE(rows[19].starts_with("idle  mode=Default  model=Opus")) << rows[19];
  EXPECT_TRUE(rows[20].starts_with("›  ")) << rows[20];
  EXPECT_TRUE(rows[23].starts_with("  Default mode (shift + tab to change)    enter send")) << rows[23];
  for (const auto& r : rows) EXPECT_EQ(term::Width(r), 60) << r;
  term::Frame f = m->View();
  EXPECT_EQ(f.CursorRow, 20);
  // The composer's prefix "›  " takes three cells, so the cursor of an empty composer is at column
  // 3.
  EXPECT_EQ(f.CursorCol, 3);

  // A composer text of 30 visual rows takes 23 rows; the cursor's row stays visible at the bottom.
  std::string tall;
  for (int i = 0; i < 30; ++i) tall += (i ? "\n" : "") + std::string("row") + std::to_string(i);
  P().composer().SetValue(tall);
  rows = Rows();
  // 23 of the 30 rows fit above the footer, so the first 7, row0 to row6, are cut off and row29
  // ends up in frame row 22.
  EXPECT_TRUE(rows[0].starts_with("›  row7")) << rows[0];
  EXPECT_TRUE(rows[22].starts_with("   row29")) << rows[22];
  f = m->View();
  EXPECT_EQ(f.CursorRow, 22);
  EXPECT_EQ(f.CursorCol, 3 + 5);

  // Typing "/" gives the transcript's rows to the palette.
  P().composer().SetValue("/");
  rows = Rows();
  EXPECT_EQ(Screen().find("skarnolith"), std::string::npos);
  EXPECT_TRUE(rows[19].starts_with("idle")) << rows[19];

  // Tiny windows draw without breaking.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {2, 3}, {8, 2}, {60, 24}}) {
    Size(w, h);
    auto small = Rows();
    EXPECT_EQ(static_cast<int>(small.size()), h);
    for (const auto& r : small) EXPECT_LE(term::Width(r), w);
  }
}

TEST_F(ModelTest, EntryLooksAndHostileText) {
  Size(40, 30);
  // A window title sequence, a clear-screen sequence, a CR LF and a tab, all of which would act on
  // a terminal if they were passed on.
  m->Update(InfoMsg{"evil \x1b]0;title\x07 text \x1b[2J\r\nnext\tcol"});
  m->Update(AssistantMsg{"**bold** answer"});
  m->Update(term::KeyMsg{"x", "x"});
  std::string raw = m->View().Content;
  // No control sequence of the model's text reaches the frame.
  EXPECT_EQ(raw.find("\x1b]"), std::string::npos);
  // Looked for in the raw frame, because StripANSI would remove the very sequences this is about.
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  std::string screen = term::StripANSI(raw);
  // Two spaces remain where the title sequence stood, one from each side of it.
  EXPECT_NE(screen.find("System: evil  text"), std::string::npos) << screen;
  EXPECT_NE(screen.find("        next    col"), std::string::npos) << screen;  // the label's width of indent
  EXPECT_NE(screen.find("skarnolith: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("answer"), std::string::npos) << screen;
}

TEST_F(ModelTest, HostileTextNeverBreaksTheFrameAtAnySize) {
  // The last text is built with an explicit length of 33 because it contains a NUL byte, at which
  // a plain C string would end.
  const std::vector<std::string> texts = {
      std::string(5000, 'x'),                                  // one very long word
      "\x1b]8;;http://evil\x1b\\link\x1b]8;;\x1b\\ \x1b[?1049l\x1b" "c\xc2\x9b" "2J\x07",  // OSC, private modes, C1
      "漢字かな交じり文 🙂👍🏽 e\xCC\x81 \xE2\x80\xAEright-to-left\xE2\x80\xAC",  // wide, emoji, combining, bidi
      "\xff\xfe\xc3 invalid utf-8 \xed\xa0\x80",
      std::string("tab\tand\rcarriage\r\nreturns\0nul\x7f" "del", 33),
  };
  // Every text takes four ways into the frame: as an answer, a note, a tool result and a paste
  // into the composer.
  for (const auto& t : texts) {
    m->Update(AssistantMsg{t});
    m->Update(InfoMsg{t});
    m->Update(ToolResultMsg{{"c", "exec_command", Json::object()}, t});
    m->Update(term::PasteMsg{t});
  }
  // 10 << 20 is 10485760, the count the marker has to show.
  m->Update(term::PasteMsg{std::string(10 << 20, 'a')});  // a 10 MB paste stands as one marker
  EXPECT_NE(P().composer().Value().find("[Pasted Content 10485760 chars]"), std::string::npos);
  P().composer().InsertString("\x1b[31mred\x1b]0;t\x07 \x85");
  // The sizes shrink back to 1x1 between larger ones, so the layout is tested both growing and
  // shrinking.
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {3, 2}, {9, 5}, {80, 24}, {1, 1}, {200, 60}}) {
    Size(w, h);
    // Rows already rendered keep their old width after a resize until a tick comes, so the tick
    // has to precede the frame that is checked.
    m->Update(TickMsg{clock});
    term::Frame f = m->View();
    std::vector<std::string> rows = platform::Split(f.Content, "\n");
    EXPECT_EQ(static_cast<int>(rows.size()), h) << w << "x" << h;
    for (const auto& r : rows) {
      EXPECT_LE(term::Width(r), w) << w << "x" << h << ": " << r;
      // Only colour sequences reach the terminal.
      for (size_t at = r.find('\x1b'); at != std::string::npos; at = r.find('\x1b', at + 1)) {
        ASSERT_LT(at + 1, r.size());
        EXPECT_EQ(r[at + 1], '[') << w << "x" << h;
        // Skips the parameters after "ESC [" to the byte that ends the sequence. For colours and
        // text styles that byte is "m"; cursor moves, clearing and mode switches end in other
        // letters.
        size_t endAt = r.find_first_not_of("0123456789;", at + 2);
        ASSERT_NE(endAt, std::string::npos);
        EXPECT_EQ(r[endAt], 'm') << w << "x" << h;
      }
      EXPECT_EQ(r.find('\x07'), std::string::npos);
      // These two bytes are U+009B in UTF-8, a single character that some terminals read like "ESC
      // [".
      EXPECT_EQ(r.find("\xC2\x9B"), std::string::npos);
    }
    EXPECT_GE(f.CursorRow, 0);
    // The cursor must stay inside the frame even when the window has a single row or column.
    EXPECT_LT(f.CursorRow, h);
    EXPECT_LT(f.CursorCol, w);
  }
}

TEST_F(ModelTest, OnlyChangedEntriesAreRenderedAgain) {
  Size(60, 20);
  m->Update(InfoMsg{"first"});
  m->View();
  // Mark the cached rows of the earlier entries: a frame that renders them again loses the mark.
  auto& cache = P().cache();
  // Both marked rows belong to the start banner, which wraps to two rows at this width.
  ASSERT_GE(cache.Lines.size(), 2u);
  cache.Lines[0] = "MARK-A";
  cache.Lines[1] = "MARK-B";

  m->Update(DeltaMsg{"stream"});
  EXPECT_NE(Screen().find("MARK-B"), std::string::npos);
  EXPECT_NE(Screen().find("stream"), std::string::npos);

  // Within one tick a streaming entry is rendered once; the tick brings the rest, and renders nothing else.
  m->Update(DeltaMsg{"ing"});
  EXPECT_EQ(Screen().find("streaming"), std::string::npos);
  m->Update(TickMsg{clock});
  std::string s = Screen();
  EXPECT_NE(s.find("streaming"), std::string::npos);
  EXPECT_NE(s.find("MARK-B"), std::string::npos);
  // The next tick comes with no change in the transcript, so neither the number of rows nor the
  // marked row may differ after it.
  size_t rows = cache.Lines.size();
  m->Update(TickMsg{clock});
  Screen();
  EXPECT_EQ(cache.Lines.size(), rows);
  EXPECT_EQ(cache.Lines[1], "MARK-B");

  // A resize rebuilds on the next tick, once.
  Size(50, 20);
  // The mark survives the resize itself: the old rows are drawn until the tick, so a run of resize
  // events does not render the transcript each time.
  EXPECT_NE(Screen().find("MARK-B"), std::string::npos);
  m->Update(TickMsg{clock});
  s = Screen();
  EXPECT_EQ(s.find("MARK-B"), std::string::npos);
  EXPECT_NE(s.find("System: first"), std::string::npos);
}

TEST_F(ModelTest, ALongTranscriptIsRenderedAsFarBackAsTheScreenNeeds) {
  Size(60, 12);  // 5 body rows
  for (int i = 0; i < 300; ++i) m->Update(InfoMsg{"entry " + std::to_string(i)});
  // The five body rows, between the title row and the rule.
  auto body = [&] {
    auto rows = Rows();
    return std::vector<std::string>(rows.begin() + 1, rows.begin() + 6);
  };
  std::vector<std::string> shown = body();
  EXPECT_TRUE(shown.back().starts_with("System: entry 299")) << shown.back();
  // First is the index of the earliest entry that has been rendered. The 300 notes follow the
  // banner, so a value above 250 means that the bulk of them has not been touched.
  EXPECT_GT(P().cache().First, 250u);  // only the end was rendered

  // Paging back shows each earlier screen in turn, however far the rendered rows reached.
  for (int page = 0; page < 70; ++page) {
    Key("pgup");
    std::vector<std::string> up = body();
    if (up.front().starts_with("Debug: ")) break;  // the top: the scroll stops at 0 there
    // Each note takes one row and a page is 5 rows, so the first "pgup" ends at entry 294. With
    // the banner's two rows there are 302 in all and the scroll starts at 297; after 59 pages it
    // is 2, with entry 4 at the bottom, and the next page stops at 0 and leaves the loop.
    EXPECT_EQ(platform::TrimSpaceCopy(up.back()), "System: entry " + std::to_string(299 - 5 * (page + 1)))
        << "page " << page;
    shown = up;
  }
  EXPECT_TRUE(body().front().starts_with("Debug: skarnolith interactive mode.")) << body().front();
  EXPECT_EQ(P().cache().First, 0u);

  // The very top and the end are one key away.
  Key("ctrl+end");
  EXPECT_TRUE(body().back().starts_with("System: entry 299"));
  // Starts over with a new Model, because paging has rendered everything in the old one. Here
  // ctrl+home has to reach the top from a state where just the end was rendered.
  SetUp();
  Size(60, 12);
  for (int i = 0; i < 300; ++i) m->Update(InfoMsg{"entry " + std::to_string(i)});
  m->View();
  Key("ctrl+home");
  EXPECT_TRUE(body().front().starts_with("Debug: skarnolith interactive mode.")) << body().front();
  EXPECT_TRUE(body()[2].starts_with("System: entry 0")) << body()[2];  // below the banner's two rows
}

TEST_F(ModelTest, StatusLineAndWorkingRow) {
  // Wide enough for the whole status line, which would not fit in the narrower windows of the
  // other tests.
  Size(160, 20);
  model::Usage u;
  u.InputTokens = 10;
  u.OutputTokens = 5;
  u.TotalTokens = 15;
  u.CacheReadInputTokens = 3;
  u.ReasoningTokens = 2;
  m->Update(UsageMsg{u});
  // Created directly on the App with no message to the Model, so the goal appears only if the
  // status line reads the goal manager when it is drawn.
  ASSERT_TRUE(app->Goals->Create("ship it", 1000, false));
  EXPECT_NE(Screen().find("idle  mode=Default  model=Opus  goal=active (0/1000)  tokens in=10 out=5 cache_read=3 "
                          "reasoning=2 total=15"),
            std::string::npos)
      << Screen();
  Submit("go");
  // The turn's command has not been run, so the Model still counts as working and the row shows
  // the 3 seconds since submission.
  clock += std::chrono::seconds(3);
  std::string s = Screen();
  EXPECT_NE(s.find("• Working (3s • esc to interrupt)"), std::string::npos) << s;
  EXPECT_NE(s.find(" thinking  mode=Default"), std::string::npos) << s;
  EXPECT_NE(m->View().Title.find("skarnolith — "), std::string::npos);
}

}  // namespace
}  // namespace skarnolith::ui
