// The chat's state and its event loop side: one `Model` receives every event as a message, changes itself, may hand
// back a command (run on a background thread; its result comes back as another message) and draws the whole screen
// on demand. Only the loop's thread touches a Model, except the final save after the loop has ended.
//
// The transcript is changed only through appendEntry, changeEntry, eraseEntry and replaceEntries: they record the
// first changed entry, so a frame re-renders only from there on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "session/snapshot.h"
#include "model/types.h"
#include "platform/context.h"
#include "ui/activity.h"
#include "ui/composer.h"
#include "ui/messages.h"
#include "ui/render.h"
#include "ui/term/program.h"

namespace skarnolith::ui {

struct SlashCommand;  // the command table's row (slash_commands.h)

inline constexpr const char* kQueuedSuffix = "\n\n(queued; press Esc to interrupt and send immediately)";
inline constexpr const char* kInterruptedText = "■ Conversation interrupted - tell the model what to do differently.";

// Rendered rows of the transcript entries at one width.
struct renderedTranscriptEntry {
  size_t start = 0;                // index of its first row in the cache's lines
  std::vector<std::string> lines;  // its rows
};
// Entries are rendered from the end back only as far as the screen needs: the cache holds entries [first, end).
struct transcriptRenderCache {
  int width = 0;          // the body width it was built for
  int markdownWidth = 0;  // the terminal width it was built for
  size_t first = 0;       // the first rendered entry
  std::vector<renderedTranscriptEntry> entries;
  std::vector<std::string> lines;  // the rendered rows, entry after entry
};

// The command table's questions (slash_commands.cpp): the name of a row ("/plan"), and whether the first
// whitespace-separated word of a text is exactly one of the command names.
std::string slashCommandName(const SlashCommand& command);
bool isSlashCommand(std::string_view text);

// Hands a message to the running program's loop (waits until the loop takes it; drops it once the loop has ended).
using Sender = std::function<void(term::Msg)>;

// Whether the turn task a Model started has handed its result back: Run waits on it (bounded) before the last save
// when the program ends while a turn runs, so the saved history holds what the screen showed.
class turnTask {
 public:
  void Finish();
  // True when finished within the timeout.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Model : public term::Model {
 public:
  // newModel: a fresh conversation (no snapshot) or a resumed one.
  Model(app::App& app, const session::SessionSnapshot* snapshot);

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  term::Frame View() override;

  // Where the programSink of every turn delivers its messages.
  void setProgram(Sender send) { program = std::move(send); }
  void setAltScreen(bool on) { altScreen = on; }
  // After the loop has ended: cancels a turn still running and waits (bounded) until its task has handed the
  // history back, stops every exec session, then saves. The error of the save, if any.
  platform::Status finish(std::chrono::milliseconds wait);

 private:
  friend struct ModelProbe;  // tests look at the state

  // --- the event loop (model.cpp) ---
  void appendEntry(model::EntryKind kind, std::string text, bool streaming = false);
  void changeEntry(size_t index);  // after an entry's text or flag changed in place
  void eraseEntry(size_t index);
  void replaceEntries(std::vector<model::TranscriptEntry> list);
  void finishExploring();
  void pushExploring(const std::vector<exploringOperation>& ops);
  void follow();
  void scrollEnd();
  term::Cmd startTurn(const std::string& prompt, const std::string& goalID);
  // afterTurn: a turn ended (not a compaction), so the plan prompt may open.
  term::Cmd turnCompleted(const platform::Status& err, bool afterTurn);
  void removeQueuedEntry(const std::string& prompt);
  // Clears every streaming flag and the streaming index.
  void endStreaming();
  platform::Status save();
  term::Cmd quit();
  std::chrono::system_clock::time_point now() const { return clock(); }

  // --- keys, submission and queue (keys.cpp) ---
  term::Cmd updateKey(const term::KeyMsg& key);
  term::Cmd submitComposer();
  // inHistory: the text was added to the history when it was queued.
  term::Cmd submit(const std::string& text, bool inHistory = false);
  void historyUp();
  void historyDown();
  void scrollPage(int direction);
  void scrollHalfPage(int direction);
  void scrollBy(int delta);
  // The scrolling keys (pages, half pages, top, end); false for any other key.
  bool scrollKey(const std::string& key);
  void interrupt();
  term::Cmd planPromptKey(const term::KeyMsg& key);
  term::Cmd acceptPlanPrompt();
  term::Cmd afterPlanPromptClosed();
  void toggleMode();
  bool latestAssistantHasPlan() const;
  bool planNudgeVisible() const;
  bool paletteShown() const;  // the composer text begins with "/" (after leading blanks)

  // --- the screen (view.cpp) ---
  term::Frame renderView();
  std::vector<std::string> renderTranscript(int width, int rows);
  // The rendered rows, at least minRows of them when the transcript has them; prepended: rows added at the top.
  const std::vector<std::string>& transcriptBodyLines(int width, size_t minRows, int* prepended);
  std::string statusLine() const;
  std::string composerFooter() const;
  std::vector<std::string> renderComposer(int width, int rows, int* cursorRow, int* cursorCol);
  std::string renderComposerLine(size_t start, size_t end) const;
  std::string windowTitle() const;
  // The plan prompt's box (for modalLines).
  std::vector<std::string> planPromptLines(int width) const;

  // --- slash commands, goals, the permission prompt and the approval modal (their own files) ---
 public:
  term::Cmd slash(const std::string& text);
  std::vector<const SlashCommand*> slashMatches() const;
  std::vector<std::string> renderSlashPalette(int width, int rows) const;
  term::Cmd continueGoal();
  term::Cmd goalCommand(const std::string& argument);
  bool goalMayStart() const;  // no turn, queue, prompt or approval stands in the way of a goal turn
  term::Cmd startGoal(const std::string& id);
  void pauseGoal();
  term::Cmd applyPermissionPrompt();
  term::Cmd handleApprovalKey(const term::KeyMsg& key);
  // The rows of the open modal (approval, permission prompt or plan prompt), none when no modal is open.
  std::vector<std::string> modalLines(int width, int height) const;

 private:
  // --- state, in the interface's order ---
  std::string pendingGoal;
  app::App& app;
  Sender program;
  ui::composer composer;
  int transcriptScroll = 0;
  bool transcriptFollow = true;
  int transcriptLines = 0;
  int transcriptViewport = 0;
  transcriptRenderCache transcriptCache;
  bool altScreen = false;
  int width = 0, height = 0;
  std::vector<model::TranscriptEntry> entries;
  std::vector<std::string> history;
  int historyIndex = -1;
  composer::snapshot draft;  // the composer text, with its pastes, when history browsing began
  std::vector<std::string> queued;
  std::vector<std::string> cwdHistory;
  int slashSelection = 0;
  int planPrompt = -1;
  bool planNudgeDismissed = false;
  int permissionPrompt = -1;
  std::string permissionRoot;
  std::optional<model::Usage> usage;
  bool running = false;
  bool interrupted = false;
  std::chrono::system_clock::time_point workingStarted{};
  int streaming = -1;
  std::optional<approvalState> approval;
  int approvalSelection = 0;
  int activeExploring = -1;
  std::vector<exploringOperation> exploringOps;
  // Exploring calls whose results have not come, each with the index of its group's entry: results are matched
  // by call id, since calls may end in any order and an interrupted one never reports.
  std::vector<std::pair<std::string, int>> pendingExploring;
  std::function<void()> cancel;

  // --- bookkeeping of this implementation ---
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<turnTask> task;  // the running turn's task, until it reports its end
  size_t dirtyFrom = 0;            // the first entry changed since the last render
  bool scrollTop = false;          // the next frame shows the very top (everything rendered)
  bool resizePending = false;      // the cache is rebuilt for a new width at the next tick
  bool streamRendered = false;     // the streaming entry was rendered since the last tick
  std::chrono::system_clock::time_point planPromptOpened{};  // answer keys wait a moment after it opens
  std::chrono::system_clock::time_point approvalOpened{};    // the same for the approval modal
};

// Turns a turn's callbacks into messages for the loop.
class programSink : public model::Sink {
 public:
  explicit programSink(Sender send) : send_(std::move(send)) {}
  void AssistantDelta(const std::string& text) override;
  void ReasoningDelta(const std::string& text) override;
  void AssistantDone() override;
  void AssistantMessage(const std::string& text) override;
  void ToolCallStarted(const model::ToolCall& call) override;
  void ToolResult(const model::ToolCall& call, const std::string& result) override;
  void Info(const std::string& text) override;
  void Debug(const std::string& text) override;
  void UsageReported(const model::Usage& usage) override;

 private:
  void send(term::Msg msg);
  Sender send_;
};

// The approver installed on the App: asks the loop with an approvalMsg and waits for the user's decision or the
// end of the turn's context (then DenyOnce with the context's error).
tools::Approver makeApprover(Sender send);

}  // namespace skarnolith::ui
