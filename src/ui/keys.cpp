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

const RE2& planWordPattern() {
  static const RE2 re("(?i)(^|[^[:alnum:]_])plan([^[:alnum:]_]|$)");
  return re;
}

bool mentionsPlan(const std::string& text) { return RE2::PartialMatch(text, planWordPattern()); }

std::string_view trimLeadingBlanks(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\n");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

}  // namespace

bool Model::paletteShown() const { return trimLeadingBlanks(composer.Value()).starts_with("/"); }

term::Cmd Model::updateKey(const term::KeyMsg& key) {
  const std::string& k = key.key;
  if (k == "ctrl+c") return quit();
  if (k == "ctrl+z") {
    (void)save();
    return term::Suspend();
  }
  if (planPrompt >= 0) return planPromptKey(key);
  if (permissionPrompt >= 0) {
    if (k.size() == 1 && k[0] >= '1' && k[0] <= '4') {
      permissionPrompt = k[0] - '1';
      return applyPermissionPrompt();
    }
    if (k == "up") permissionPrompt = (permissionPrompt + 3) % 4;
    else if (k == "down") permissionPrompt = (permissionPrompt + 1) % 4;
    else if (k == "esc") permissionPrompt = -1;
    else if (k == "enter") return applyPermissionPrompt();
    return nullptr;
  }
  if (approval) return handleApprovalKey(key);
  if (running && k == "esc") {
    interrupt();
    return nullptr;
  }
  if (k == "shift+tab") {
    if (!running) toggleMode();
    return nullptr;
  }
  if (auto matches = slashMatches(); !matches.empty() && (k == "up" || k == "down" || k == "tab")) {
    int n = static_cast<int>(matches.size());
    slashSelection = k == "up" ? (slashSelection - 1 + n) % n : (slashSelection + 1) % n;
    return nullptr;
  }

  if (k == "up") {
    if (!composer.MoveVisual(-1)) historyUp();
  } else if (k == "down") {
    if (!composer.MoveVisual(+1)) historyDown();
  } else if (k == "left") {
    composer.MoveLeft();
  } else if (k == "right") {
    composer.MoveRight();
  } else if (k == "home") {
    composer.Home();
  } else if (k == "end") {
    composer.End();
  } else if (k == "alt+left") {
    composer.MoveWordLeft();
  } else if (k == "alt+right") {
    composer.MoveWordRight();
  } else if (k == "backspace") {
    composer.Backspace();
    slashSelection = 0;
  } else if (k == "delete") {
    composer.Delete();
    slashSelection = 0;
  } else if (k == "shift+enter" || k == "ctrl+j") {
    composer.InsertString("\n");
  } else if (k == "enter") {
    return submitComposer();
  } else if (k == "esc") {
    if (planNudgeVisible()) {
      planNudgeDismissed = true;
    } else if (!running) {
      // Nothing typed is lost: a cleared draft can be recalled with "up".
      std::string text = platform::TrimSpaceCopy(composer.Expanded());
      if (!text.empty()) history.push_back(text);
      composer.Reset();
      historyIndex = -1;
      draft = {};
    }
  } else if (scrollKey(k)) {
    return nullptr;
  } else if (!key.text.empty()) {
    composer.InsertString(key.text);
    slashSelection = 0;
  }
  if (!mentionsPlan(composer.Value())) planNudgeDismissed = false;
  return nullptr;
}

void Model::toggleMode() {
  finishExploring();
  if (model::IsPlan(app.CurrentMode())) {
    app.SetMode(model::kModeDefault);
    appendEntry(EntryKind::Info, "Switched to Default mode.");
  } else {
    app.SetMode(model::kModePlan);
    appendEntry(EntryKind::Info, "Switched to Plan mode.");
  }
  follow();
  planNudgeDismissed = false;
}

void Model::interrupt() {
  pauseGoal();
  if (cancel) cancel();
  if (!interrupted) {
    interrupted = true;
    finishExploring();
    appendEntry(EntryKind::Status, kInterruptedText);
    follow();
  }
  std::string text = platform::TrimSpaceCopy(composer.Expanded());
  if (!text.empty()) {
    composer.Reset();
    history.push_back(text);
    queued.insert(queued.begin(), text);
  }
}

void Model::historyUp() {
  if (history.empty()) return;
  if (historyIndex == -1) {
    draft = composer.Save();
    historyIndex = static_cast<int>(history.size()) - 1;
  } else if (historyIndex > 0) {
    --historyIndex;
  }
  composer.SetValue(history[static_cast<size_t>(historyIndex)]);
}

void Model::historyDown() {
  if (historyIndex == -1) return;
  if (historyIndex < static_cast<int>(history.size()) - 1) {
    ++historyIndex;
    composer.SetValue(history[static_cast<size_t>(historyIndex)]);
    return;
  }
  historyIndex = -1;
  composer.Restore(std::move(draft));
  draft = {};
}

bool Model::scrollKey(const std::string& k) {
  if (k == "pgup") scrollPage(-1);
  else if (k == "pgdown") scrollPage(+1);
  else if (k == "ctrl+u") scrollHalfPage(-1);
  else if (k == "ctrl+d") scrollHalfPage(+1);
  else if (k == "ctrl+end") scrollEnd();
  else if (k == "ctrl+home") {
    scrollTop = true;
    transcriptScroll = 0;
    transcriptFollow = false;
  } else {
    return false;
  }
  return true;
}

void Model::scrollBy(int delta) {
  int max = std::max(0, transcriptLines - transcriptViewport);
  transcriptScroll = std::min(max, std::max(0, transcriptScroll + delta));
  transcriptFollow = delta > 0 && transcriptScroll == max;
}

void Model::scrollPage(int direction) { scrollBy(direction * std::max(1, transcriptViewport)); }

void Model::scrollHalfPage(int direction) { scrollBy(direction * std::max(1, (transcriptViewport + 1) / 2)); }

term::Cmd Model::submitComposer() {
  std::string expanded = platform::TrimSpaceCopy(composer.Expanded());
  if (expanded.empty()) return nullptr;
  std::string submission = expanded;
  if (auto matches = slashMatches(); !matches.empty()) {
    int n = static_cast<int>(matches.size());
    const SlashCommand* chosen = matches[static_cast<size_t>(std::min(slashSelection, n - 1))];
    // Arguments are taken from the expanded text, so a pasted objective reaches the command whole.
    std::string rest;
    if (size_t sp = expanded.find_first_of(" \t\n"); sp != std::string::npos) {
      rest = platform::TrimSpaceCopy(std::string_view(expanded).substr(sp));
    }
    submission = slashCommandName(*chosen);
    if (!rest.empty()) submission += " " + rest;
  }
  composer.Reset();
  planNudgeDismissed = false;
  historyIndex = -1;
  draft = {};
  if (submission == ":quit" || submission == ":exit") return quit();
  // While a turn runs, a prompt waits in the queue. A text that begins with "/" but names no command is a prompt
  // too, so it waits like any other instead of starting a second turn beside the running one.
  if (running && (!submission.starts_with("/") || !isSlashCommand(submission))) {
    history.push_back(submission);
    queued.push_back(submission);
    finishExploring();
    appendEntry(EntryKind::Queued, submission + kQueuedSuffix);
    follow();
    return nullptr;
  }
  return submit(submission);
}

term::Cmd Model::submit(const std::string& text, bool inHistory) {
  if (isSlashCommand(text)) {
    term::Cmd effect = slash(text);
    term::Cmd goal = continueGoal();
    if (effect && goal) return term::Batch({std::move(effect), std::move(goal)});
    return effect ? effect : goal;
  }
  if (!inHistory) history.push_back(text);
  finishExploring();
  appendEntry(EntryKind::User, text);
  follow();
  term::Cmd turn = startTurn(text, "");
  (void)save();
  return turn;
}

// --- Plan mode aids ---

term::Cmd Model::planPromptKey(const term::KeyMsg& key) {
  const std::string& k = key.key;
  bool answer = k == "1" || k == "2" || k == "3" || k == "enter" || k == "esc";
  if (answer && now() - planPromptOpened < kPlanPromptGuard) return nullptr;
  if (k == "1" || k == "3") {
    planPrompt = k[0] - '1';
    return acceptPlanPrompt();
  }
  if (k == "2" || k == "esc") {
    planPrompt = -1;
    return afterPlanPromptClosed();
  }
  if (k == "up" || k == "left") planPrompt = std::max(0, planPrompt - 1);
  else if (k == "down" || k == "right" || k == "tab") planPrompt = std::min(2, planPrompt + 1);
  else if (k == "enter") return acceptPlanPrompt();
  else scrollKey(k);
  return nullptr;
}

term::Cmd Model::acceptPlanPrompt() {
  int option = planPrompt;
  planPrompt = -1;
  if (option == 0) {
    app.SetMode(model::kModeDefault);
    return submit("Implement the plan.");
  }
  if (option == 2) {
    app.SetMode(model::kModeDefault);
    finishExploring();
    appendEntry(EntryKind::Info, "Switched to Default mode.");
    follow();
  }
  return afterPlanPromptClosed();
}

term::Cmd Model::afterPlanPromptClosed() {
  // The prompt closed without starting a turn: prompts queued during the last turn would otherwise wait forever.
  if (running || queued.empty()) return nullptr;
  std::string prompt = queued.front();
  queued.erase(queued.begin());
  removeQueuedEntry(prompt);
  return submit(prompt, true);
}

bool Model::latestAssistantHasPlan() const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->Kind != EntryKind::Assistant) continue;
    return it->Text.find("<proposed_plan>") != std::string::npos &&
           it->Text.find("</proposed_plan>") != std::string::npos;
  }
  return false;
}

bool Model::planNudgeVisible() const {
  if (model::IsPlan(app.CurrentMode()) || running || approval || planPrompt >= 0 || permissionPrompt >= 0 ||
      planNudgeDismissed) {
    return false;
  }
  std::string_view text = trimLeadingBlanks(composer.Value());
  if (text.starts_with("/") || text.starts_with("!")) return false;
  return mentionsPlan(composer.Value());
}

}  // namespace skarnolith::ui
