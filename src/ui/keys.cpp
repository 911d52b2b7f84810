// Keys, submission and the queue: which key does what in which state, how the composer text becomes a prompt, a
// slash command or a queued prompt, history browsing, interruption, scrolling and the Plan-mode aids.
#include <re2/re2.h>

#include <algorithm>

#include "platform/strings.h"
#include "ui/model.h"

namespace skarnolith::ui {

using model::EntryKind;

namespace {

// Answer keys of the plan prompt wait this long after it opens, so that keys typed just before do not answer it.
constexpr auto kPlanPromptGuard = std::chrono::milliseconds(400);

// Built on the first call and reused, so the pattern compiles once. The word must be flanked by a
// text edge or by something other than an ASCII letter, digit or underscore: "Plan, then build"
// matches, "planet" and "plan_b" do not.
const RE2& planWordPattern() {
  static const RE2 re("(?i)(^|[^[:alnum:]_])plan([^[:alnum:]_]|$)");
  return re;
}

bool mentionsPlan(const std::string& text) { return RE2::PartialMatch(text, planWordPattern()); }

// Returns a view into the argument, so the string behind it must outlive the result; a text of
// blanks alone gives an empty view.
std::string_view trimLeadingBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

}  // namespace

// Decided on the text as it stands in the input, with paste markers not expanded.
bool Model::PaletteShown() const { return trimLeadingBlanks(composer_.Value()).starts_with("/"); }

// The order of the tests is the precedence of the states: quit and suspend work everywhere, then
// an open prompt or approval takes the key, then interruption, and only then the editor. Branches
// that return early also skip the nudge update at the end.
term::Cmd Model::UpdateKey(const term::KeyMsg& key) {
  const std::string& k = key.Key;
  if (k == "ctrl+c") return Quit();
  if (k == "ctrl+z") {
    (void)Save();
    return term::Suspend();
  }
  if (plan_prompt_ >= 0) return PlanPromptKey(key);
  // A value of -1 means the prompt is closed; 0 to 3 is the selected row, so "4" selects row 3 and
  // applies it at once.
  if (permission_prompt_ >= 0) {
    if (k.size() == 1 && k[0] >= '1' && k[0] <= '4') {
      permission_prompt_ = k[0] - '1';
      return ApplyPermissionPrompt();
    }
    // Adding 3 modulo 4 steps back without going negative: row 0 wraps to row 3.
    if (k == "up") permission_prompt_ = (permission_prompt_ + 3) % 4;
    else if (k == "down") permission_prompt_ = (permission_prompt_ + 1) % 4;
    else if (k == "esc") permission_prompt_ = -1;
    else if (k == "enter") return ApplyPermissionPrompt();
    // Other keys are swallowed, so nothing reaches the composer while the prompt is open.
    return nullptr;
  }
  if (approval_) return HandleApprovalKey(key);
  if (running_ && k == "esc") {
    Interrupt();
    return nullptr;
  }
  if (k == "shift+tab") {
    if (!running_) ToggleMode();
    return nullptr;
  }
  // These keys belong to the command list while it has matches, ahead of cursor moves and history.
  // The list is not empty here, so the modulo is valid: with three matches, "up" from 0 gives (0 -
  // 1 + 3) % 3 = 2.
  if (auto matches = SlashMatches(); !matches.empty() && (k == "up" || k == "down" || k == "tab")) {
    int n = static_cast<int>(matches.size());
    slash_selection_ = k == "up" ? (slash_selection_ - 1 + n) % n : (slash_selection_ + 1) % n;
    return nullptr;
  }

  if (k == "up") {
    // History is reached only when the composer reports that it could not move a visual row.
    if (!composer_.MoveVisual(-1)) HistoryUp();
  } else if (k == "down") {
    if (!composer_.MoveVisual(+1)) HistoryDown();
  } else if (k == "left") {
    composer_.MoveLeft();
  } else if (k == "right") {
    composer_.MoveRight();
  } else if (k == "home") {
    composer_.Home();
  } else if (k == "end") {
    composer_.End();
  } else if (k == "alt+left") {
    composer_.MoveWordLeft();
  } else if (k == "alt+right") {
    composer_.MoveWordRight();
  } else if (k == "backspace") {
    composer_.Backspace();
    // An edit can change the list of matches, so the selection goes back to the first one.
    slash_selection_ = 0;
  } else if (k == "delete") {
    composer_.Delete();
    slash_selection_ = 0;
  } else if (k == "shift+enter" || k == "ctrl+j") {
    composer_.InsertString("\n");
  } else if (k == "enter") {
    return SubmitComposer();
  } else if (k == "esc") {
    // While the nudge shows, the first "esc" only hides it; the next one clears the draft.
    if (PlanNudgeVisible()) {
      plan_nudge_dismissed_ = true;
    } else if (!running_) {
      // Nothing typed is lost: a cleared draft can be recalled with "up".
      std::string text = platform::TrimSpaceCopy(composer_.Expanded());
      if (!text.empty()) history_.push_back(text);
      composer_.Reset();
      history_index_ = -1;
      draft_ = {};
    }
  } else if (ScrollKey(k)) {
    return nullptr;
  } else if (!key.Text.empty()) {
    composer_.InsertString(key.Text);
    slash_selection_ = 0;
  }
  // A dismissal lasts as long as the word stays in the draft; once it is gone, typing it again
  // brings the nudge back.
  if (!mentionsPlan(composer_.Value())) plan_nudge_dismissed_ = false;
  return nullptr;
}

// FinishExploring comes before AppendEntry here and wherever this code adds an entry; keep that
// order in new branches.
void Model::ToggleMode() {
  FinishExploring();
  if (model::IsPlan(app_.CurrentMode())) {
    app_.SetMode(model::kModeDefault);
    AppendEntry(EntryKind::Info, "Switched to Default mode.");
  } else {
    app_.SetMode(model::kModePlan);
    AppendEntry(EntryKind::Info, "Switched to Plan mode.");
  }
  Follow();
  plan_nudge_dismissed_ = false;
}

// May run several times for one turn: the cancel callback is called again, but the flag keeps the
// status entry to one.
void Model::Interrupt() {
  PauseGoal();
  if (cancel_) cancel_();
  if (!interrupted_) {
    interrupted_ = true;
    FinishExploring();
    AppendEntry(EntryKind::Status, kInterruptedText);
    Follow();
  }
  std::string text = platform::TrimSpaceCopy(composer_.Expanded());
  if (!text.empty()) {
    composer_.Reset();
    history_.push_back(text);
    // The draft goes ahead of what already waits: with "b" queued, typing "a" and interrupting
    // leaves "a", "b". It is in the history already, so it is later submitted with inHistory set.
    queued_.insert(queued_.begin(), text);
  }
}

// An index of -1 means the live draft is shown. The first step saves that draft with its pastes
// and jumps to the newest entry; later steps stop at the oldest. With three entries the index runs
// 2, 1, 0, 0.
void Model::HistoryUp() {
  if (history_.empty()) return;
  if (history_index_ == -1) {
    draft_ = composer_.Save();
    history_index_ = static_cast<int>(history_.size()) - 1;
  } else if (history_index_ > 0) {
    --history_index_;
  }
  composer_.SetValue(history_[static_cast<size_t>(history_index_)]);
}

void Model::HistoryDown() {
  if (history_index_ == -1) return;
  if (history_index_ < static_cast<int>(history_.size()) - 1) {
    ++history_index_;
    composer_.SetValue(history_[static_cast<size_t>(history_index_)]);
    return;
  }
  history_index_ = -1;
  // Stepping past the newest entry brings the draft back, pastes included. The moved-from snapshot
  // is then reset to a known empty state.
  composer_.Restore(std::move(draft_));
  draft_ = {};
}

// Returns true when the key was used, so the caller can tell it from text input.
bool Model::ScrollKey(const std::string& k) {
  if (k == "pgup") ScrollPage(-1);
  else if (k == "pgdown") ScrollPage(+1);
  else if (k == "ctrl+u") ScrollHalfPage(-1);
  else if (k == "ctrl+d") ScrollHalfPage(+1);
  else if (k == "ctrl+end") ScrollEnd();
  else if (k == "ctrl+home") {
    scroll_top_ = true;
    transcript_scroll_ = 0;
    transcript_follow_ = false;
  } else {
    return false;
  }
  return true;
}

// Keeps the offset between 0 and the last full view: 100 lines in a viewport of 30 give a maximum
// of 70. Following resumes only when a downward move lands on that maximum; an upward move turns
// it off.
void Model::ScrollBy(int delta) {
  int max = std::max(0, transcript_lines_ - transcript_viewport_);
  transcript_scroll_ = std::min(max, std::max(0, transcript_scroll_ + delta));
  transcript_follow_ = delta > 0 && transcript_scroll_ == max;
}

void Model::ScrollPage(int direction) { ScrollBy(direction * std::max(1, transcript_viewport_)); }

void Model::ScrollHalfPage(int direction) { ScrollBy(direction * std::max(1, (transcript_viewport_ + 1) / 2)); }

term::Cmd Model::SubmitComposer() {
  std::string expanded = platform::TrimSpaceCopy(composer_.Expanded());
  if (expanded.empty()) return nullptr;
  std::string submission = expanded;
  if (auto matches = SlashMatches(); !matches.empty()) {
    int n = static_cast<int>(matches.size());
    // The list may have become shorter than the stored selection, so the index is limited to the
    // last match.
    const SlashCommand* chosen = matches[static_cast<size_t>(std::min(slash_selection_, n - 1))];
    // Arguments are taken from the expanded text, so a pasted objective reaches the command whole.
    std::string rest;
    if (size_t sp = expanded.find_first_of(" \t\n"); sp != std::string::npos) {
      rest = platform::TrimSpaceCopy(std::string_view(expanded).substr(sp));
    }
    submission = SlashCommandName(*chosen);
    if (!rest.empty()) submission += " " + rest;
  }
  composer_.Reset();
  plan_nudge_dismissed_ = false;
  history_index_ = -1;
  draft_ = {};
  // Tested before the queue, so these words quit even while a turn runs.
  if (submission == ":quit" || submission == ":exit") return Quit();
  // While a turn runs, a prompt waits in the queue. A text that begins with "/" but names no command is a prompt
  // too, so it waits like any other instead of starting a second turn beside the running one.
  if (running_ && (!submission.starts_with("/") || !IsSlashCommand(submission))) {
    history_.push_back(submission);
    queued_.push_back(submission);
    FinishExploring();
    AppendEntry(EntryKind::Queued, submission + kQueuedSuffix);
    Follow();
    return nullptr;
  }
  return Submit(submission);
}

// Pass inHistory as true for a prompt taken from the queue, which was recorded when it was queued.
// Slash commands return before the history is touched.
term::Cmd Model::Submit(const std::string& text, bool inHistory) {
  if (IsSlashCommand(text)) {
    term::Cmd effect = Slash(text);
    term::Cmd goal = ContinueGoal();
    // Either command may be empty; a batch is built only when both exist.
    if (effect && goal) return term::Batch({std::move(effect), std::move(goal)});
    return effect ? effect : goal;
  }
  if (!inHistory) history_.push_back(text);
  FinishExploring();
  AppendEntry(EntryKind::User, text);
  Follow();
  term::Cmd turn = StartTurn(text, "");
  (void)Save();
  return turn;
}

// --- Plan mode aids ---

term::Cmd Model::PlanPromptKey(const term::KeyMsg& key) {
  const std::string& k = key.Key;
  bool answer = k == "1" || k == "2" || k == "3" || k == "enter" || k == "esc";
  // Only answers are held back; arrows and scrolling work at once. An answer at 399 ms is dropped,
  // one at 400 ms counts.
  if (answer && Now() - plan_prompt_opened_ < kPlanPromptGuard) return nullptr;
  if (k == "1" || k == "3") {
    plan_prompt_ = k[0] - '1';
    return AcceptPlanPrompt();
  }
  if (k == "2" || k == "esc") {
    plan_prompt_ = -1;
    return AfterPlanPromptClosed();
  }
  // The selection stops at rows 0 and 2 instead of wrapping.
  if (k == "up" || k == "left") plan_prompt_ = std::max(0, plan_prompt_ - 1);
  else if (k == "down" || k == "right" || k == "tab") plan_prompt_ = std::min(2, plan_prompt_ + 1);
  else if (k == "enter") return AcceptPlanPrompt();
  else ScrollKey(k);
  return nullptr;
}

// The row is copied before the prompt is marked closed. Row 0 switches the mode before submitting,
// so the turn starts in Default mode; row 1 leaves the mode alone.
term::Cmd Model::AcceptPlanPrompt() {
  int option = plan_prompt_;
  plan_prompt_ = -1;
  if (option == 0) {
    app_.SetMode(model::kModeDefault);
    return Submit("Implement the plan.");
  }
  if (option == 2) {
    app_.SetMode(model::kModeDefault);
    FinishExploring();
    AppendEntry(EntryKind::Info, "Switched to Default mode.");
    Follow();
  }
  return AfterPlanPromptClosed();
}

term::Cmd Model::AfterPlanPromptClosed() {
  // The prompt closed without starting a turn: prompts queued during the last turn would otherwise wait forever.
  if (running_ || queued_.empty()) return nullptr;
  // Copied before the erase, which would invalidate a reference to the front element.
  std::string prompt = queued_.front();
  queued_.erase(queued_.begin());
  RemoveQueuedEntry(prompt);
  return Submit(prompt, true);
}

// Only the newest assistant entry counts: a plan followed by another reply is no longer found, and
// both tags must be present.
bool Model::LatestAssistantHasPlan() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->Kind != EntryKind::Assistant) continue;
    return it->Text.find("<proposed_plan>") != std::string::npos &&
           it->Text.find("</proposed_plan>") != std::string::npos;
  }
  return false;
}

bool Model::PlanNudgeVisible() const {
  if (model::IsPlan(app_.CurrentMode()) || running_ || approval_ || plan_prompt_ >= 0 || permission_prompt_ >= 0 ||
      plan_nudge_dismissed_) {
    return false;
  }
  std::string_view text = trimLeadingBlanks(composer_.Value());
  if (text.starts_with("/") || text.starts_with("!")) return false;
  return mentionsPlan(composer_.Value());
}

}  // namespace skarnolith::ui
