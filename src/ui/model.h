// The chat's state and its event loop side: one `Model` receives every event as a message, changes itself, may hand
// back a command (run on a background thread; its result comes back as another message) and draws the whole screen
// on demand. Only the loop's thread touches a Model, except the final save after the loop has ended.
//
// The transcript is changed only through AppendEntry, ChangeEntry, EraseEntry and ReplaceEntries: they record the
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
struct RenderedTranscriptEntry {
  size_t Start = 0;                // index of its first row in the cache's lines
  std::vector<std::string> Lines;  // its rows
};
// Entries are rendered from the end back only as far as the screen needs: the cache holds entries [first, end).
struct TranscriptRenderCache {
  int Width = 0;          // the body width it was built for
  int MarkdownWidth = 0;  // the terminal width it was built for
  size_t First = 0;       // the first rendered entry
  std::vector<RenderedTranscriptEntry> Entries;
  std::vector<std::string> Lines;  // the rendered rows, entry after entry
};

// The command table's questions (slash_commands.cpp): the name of a row ("/plan"), and whether the first
// whitespace-separated word of a text is exactly one of the command names.
std::string SlashCommandName(const SlashCommand& command);
bool IsSlashCommand(std::string_view text);

// Hands a message to the running program's loop (waits until the loop takes it; drops it once the loop has ended).
using Sender = std::function<void(term::Msg)>;

// Whether the turn task a Model started has handed its result back: Run waits on it (bounded) before the last save
// when the program ends while a turn runs, so the saved history holds what the screen showed.
class TurnTask {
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

  // Where the ProgramSink of every turn delivers its messages.
  void SetProgram(Sender send) { program_ = std::move(send); }
  void SetAltScreen(bool on) { alt_screen_ = on; }
  // After the loop has ended: cancels a turn still running and waits (bounded) until its task has handed the
  // history back, stops every exec session, then saves. The error of the save, if any.
  platform::Status Finish(std::chrono::milliseconds wait);

 private:
  friend struct ModelProbe;  // tests look at the state

  // --- the event loop (model.cpp) ---
  void AppendEntry(model::EntryKind kind, std::string text, bool streaming = false);
  void ChangeEntry(size_t index);  // after an entry's text or flag changed in place
  void EraseEntry(size_t index);
  void ReplaceEntries(std::vector<model::TranscriptEntry> list);
  void FinishExploring();
  void PushExploring(const std::vector<ExploringOperation>& ops);
  void Follow();
  void ScrollEnd();
  term::Cmd StartTurn(const std::string& prompt, const std::string& goalID);
  // afterTurn: a turn ended (not a compaction), so the plan prompt may open.
  term::Cmd TurnCompleted(const platform::Status& err, bool afterTurn);
  void RemoveQueuedEntry(const std::string& prompt);
  // Clears every streaming flag and the streaming index.
  void EndStreaming();
  platform::Status Save();
  term::Cmd Quit();
  std::chrono::system_clock::time_point Now() const { return clock_(); }

  // --- keys, submission and queue (keys.cpp) ---
  term::Cmd UpdateKey(const term::KeyMsg& key);
  term::Cmd SubmitComposer();
  // inHistory: the text was added to the history when it was queued.
  term::Cmd Submit(const std::string& text, bool inHistory = false);
  void HistoryUp();
  void HistoryDown();
  void ScrollPage(int direction);
  void ScrollHalfPage(int direction);
  void ScrollBy(int delta);
  // The scrolling keys (pages, half pages, top, end); false for any other key.
  bool ScrollKey(const std::string& key);
  void Interrupt();
  term::Cmd PlanPromptKey(const term::KeyMsg& key);
  term::Cmd AcceptPlanPrompt();
  term::Cmd AfterPlanPromptClosed();
  void ToggleMode();
  bool LatestAssistantHasPlan() const;
  bool PlanNudgeVisible() const;
  bool PaletteShown() const;  // the composer text begins with "/" (after leading blanks)

  // --- the screen (view.cpp) ---
  term::Frame RenderView();
  std::vector<std::string> RenderTranscript(int width, int rows);
  // The rendered rows, at least minRows of them when the transcript has them; prepended: rows added at the top.
  const std::vector<std::string>& TranscriptBodyLines(int width, size_t minRows, int* prepended);
  std::string StatusLine() const;
  std::string ComposerFooter() const;
  std::vector<std::string> RenderComposer(int width, int rows, int* cursorRow, int* cursorCol);
  std::string RenderComposerLine(size_t start, size_t end) const;
  std::string WindowTitle() const;
  // The plan prompt's box (for ModalLines).
  std::vector<std::string> PlanPromptLines(int width) const;

  // --- slash commands, goals, the permission prompt and the approval modal (their own files) ---
 public:
  term::Cmd Slash(const std::string& text);
  std::vector<const SlashCommand*> SlashMatches() const;
  std::vector<std::string> RenderSlashPalette(int width, int rows) const;
  term::Cmd ContinueGoal();
  term::Cmd GoalCommand(const std::string& argument);
  bool GoalMayStart() const;  // no turn, queue, prompt or approval stands in the way of a goal turn
  term::Cmd StartGoal(const std::string& id);
  void PauseGoal();
  term::Cmd ApplyPermissionPrompt();
  term::Cmd HandleApprovalKey(const term::KeyMsg& key);
  // The rows of the open modal (approval, permission prompt or plan prompt), none when no modal is open.
  std::vector<std::string> ModalLines(int width, int height) const;

 private:
  // --- state, in the interface's order ---
  std::string pending_goal_;
  app::App& app_;
  Sender program_;
  ui::Composer composer_;
  int transcript_scroll_ = 0;
  bool transcript_follow_ = true;
  int transcript_lines_ = 0;
  int transcript_viewport_ = 0;
  TranscriptRenderCache transcript_cache_;
  bool alt_screen_ = false;
  int width_ = 0, height_ = 0;
  std::vector<model::TranscriptEntry> entries_;
  std::vector<std::string> history_;
  int history_index_ = -1;
  Composer::Snapshot draft_;  // the composer text, with its pastes, when history browsing began
  std::vector<std::string> queued_;
  std::vector<std::string> cwd_history_;
  int slash_selection_ = 0;
  int plan_prompt_ = -1;
  bool plan_nudge_dismissed_ = false;
  int permission_prompt_ = -1;
  std::string permission_root_;
  std::optional<model::Usage> usage_;
  bool running_ = false;
  bool interrupted_ = false;
  std::chrono::system_clock::time_point working_started_{};
  int streaming_ = -1;
  std::optional<ApprovalState> approval_;
  int approval_selection_ = 0;
  int active_exploring_ = -1;
  std::vector<ExploringOperation> exploring_ops_;
  // Exploring calls whose results have not come, each with the index of its group's entry: results are matched
  // by call id, since calls may end in any order and an interrupted one never reports.
  std::vector<std::pair<std::string, int>> pending_exploring_;
  std::function<void()> cancel_;

  // --- bookkeeping of this implementation ---
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<TurnTask> task_;  // the running turn's task, until it reports its end
  size_t dirty_from_ = 0;            // the first entry changed since the last render
  bool scroll_top_ = false;          // the next frame shows the very top (everything rendered)
  bool resize_pending_ = false;      // the cache is rebuilt for a new width at the next tick
  bool stream_rendered_ = false;     // the streaming entry was rendered since the last tick
  std::chrono::system_clock::time_point plan_prompt_opened_{};  // answer keys wait a moment after it opens
  std::chrono::system_clock::time_point approval_opened_{};    // the same for the approval modal
};

// Turns a turn's callbacks into messages for the loop.
class ProgramSink : public model::Sink {
 public:
  explicit ProgramSink(Sender send) : send_(std::move(send)) {}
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
  void Send(term::Msg msg);
  Sender send_;
};

// The approver installed on the App: asks the loop with an ApprovalMsg and waits for the user's decision or the
// end of the turn's context (then DenyOnce with the context's error).
tools::Approver MakeApprover(Sender send);

}  // namespace skarnolith::ui
