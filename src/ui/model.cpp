// The Model's start, its messages and the life of a turn: start, report, interruption, completion, the queue, and
// saving the session.
#include "ui/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/files.h"
#include "session/session.h"

namespace skarnolith::ui {

using model::EntryKind;
using platform::Status;

namespace {

constexpr const char* kBanner = "skarnolith interactive mode. Ctrl-C or :quit exits; Ctrl-Z suspends.";
constexpr const char* kResumedBanner = "skarnolith interactive mode. Ctrl-C exits; Ctrl-Z suspends.";
constexpr auto kTickEvery = std::chrono::milliseconds(100);

term::Cmd nextTick() {
  return term::Tick(kTickEvery, [](std::chrono::system_clock::time_point at) -> term::Msg { return tickMsg{at}; });
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

void turnTask::Finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

bool turnTask::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

bool decisionChannel::TrySend(tools::ApprovalDecision d) {
  std::lock_guard lock(mu_);
  if (value_) return false;
  value_ = d;
  cv_.notify_all();
  return true;
}

std::optional<tools::ApprovalDecision> decisionChannel::Receive(const platform::Context& ctx) {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
  if (value_) return value_;
  return std::nullopt;
}

Model::Model(app::App& a, const session::SessionSnapshot* snapshot) : app(a) {
  if (snapshot != nullptr) {
    std::vector<model::TranscriptEntry> restored = snapshot->Transcript;
    for (auto& e : restored) e.Streaming = false;
    replaceEntries(std::move(restored));
    history = snapshot->History;
    usage = snapshot->Usage;
    cwdHistory = snapshot->CWDHistory;
    if (snapshot->CWD && !contains(cwdHistory, *snapshot->CWD)) cwdHistory.push_back(*snapshot->CWD);
    if (entries.empty()) appendEntry(EntryKind::Debug, kResumedBanner);
    appendEntry(EntryKind::Info, "resumed session " + app.SessionID);
  } else {
    appendEntry(EntryKind::Debug, kBanner);
    if (app.Debug) appendEntry(EntryKind::Debug, "debug enabled; session_id=" + app.SessionID);
  }
  follow();
}

term::Cmd Model::Init() { return term::Batch({nextTick(), continueGoal()}); }

// --- transcript changes ---

void Model::appendEntry(EntryKind kind, std::string text, bool streamingEntry) {
  dirtyFrom = std::min(dirtyFrom, entries.size());
  entries.push_back({kind, std::move(text), streamingEntry});
}

// An entry before the rendered ones needs nothing: it is rendered fresh when the screen reaches it.
void Model::changeEntry(size_t index) {
  if (index >= transcriptCache.first) dirtyFrom = std::min(dirtyFrom, index);
}

void Model::eraseEntry(size_t index) {
  if (index >= entries.size()) return;
  entries.erase(entries.begin() + static_cast<long>(index));
  if (index < transcriptCache.first) --transcriptCache.first;
  else dirtyFrom = std::min(dirtyFrom, index);
  // Indexes past the erased entry move down by one.
  auto shift = [&](int& i) {
    if (i == static_cast<int>(index)) i = -1;
    else if (i > static_cast<int>(index)) --i;
  };
  shift(streaming);
  shift(activeExploring);
  for (auto& p : pendingExploring) shift(p.second);
}

void Model::replaceEntries(std::vector<model::TranscriptEntry> list) {
  entries = std::move(list);
  transcriptCache = transcriptRenderCache{};
  dirtyFrom = 0;
  streaming = -1;
  activeExploring = -1;
  pendingExploring.clear();
}

void Model::finishExploring() {
  activeExploring = -1;
  exploringOps.clear();
}

void Model::pushExploring(const std::vector<exploringOperation>& ops) {
  if (activeExploring >= 0 && static_cast<size_t>(activeExploring) < entries.size() &&
      entries[static_cast<size_t>(activeExploring)].Text.starts_with("• Explor")) {
    exploringOps.insert(exploringOps.end(), ops.begin(), ops.end());
    entries[static_cast<size_t>(activeExploring)].Text = exploringDisplay(exploringOps, true);
    changeEntry(static_cast<size_t>(activeExploring));
  } else {
    exploringOps = ops;
    appendEntry(EntryKind::Tool, exploringDisplay(exploringOps, true));
    activeExploring = static_cast<int>(entries.size()) - 1;
  }
  follow();
}

void Model::scrollEnd() {
  transcriptScroll = std::max(0, transcriptLines - transcriptViewport);
  transcriptFollow = true;
}

void Model::follow() {
  if (transcriptFollow) scrollEnd();
}

// --- messages ---

term::Cmd Model::Update(const term::Msg& msg) {
  if (auto* k = std::any_cast<term::KeyMsg>(&msg)) return updateKey(*k);
  if (std::any_cast<tickMsg>(&msg) != nullptr) {
    streamRendered = false;
    resizePending = false;
    return nextTick();
  }
  if (auto* m = std::any_cast<deltaMsg>(&msg)) {
    if (streaming < 0) {
      appendEntry(EntryKind::Assistant, "", true);
      streaming = static_cast<int>(entries.size()) - 1;
    }
    entries[static_cast<size_t>(streaming)].Text += m->text;
    changeEntry(static_cast<size_t>(streaming));
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<reasoningMsg>(&msg)) {
    if (!entries.empty() && entries.back().Kind == EntryKind::Reasoning && entries.back().Streaming) {
      entries.back().Text += m->text;
      changeEntry(entries.size() - 1);
    } else {
      appendEntry(EntryKind::Reasoning, m->text, true);
    }
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<term::WindowSizeMsg>(&msg)) {
    width = m->width;
    height = m->height;
    composer.width = std::max(1, width - 3);
    resizePending = transcriptCache.width != 0;
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<term::PasteMsg>(&msg)) {
    if (!running && !approval && permissionPrompt < 0 && planPrompt < 0) {
      composer.InsertPaste(m->text);
      slashSelection = 0;
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<assistantMsg>(&msg)) {
    finishExploring();
    appendEntry(EntryKind::Assistant, m->text);
    follow();
    return nullptr;
  }
  if (std::any_cast<doneMsg>(&msg) != nullptr) {
    endStreaming();
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<infoMsg>(&msg)) {
    finishExploring();
    appendEntry(EntryKind::Info, m->text);
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<debugMsg>(&msg)) {
    if (app.Debug) {
      finishExploring();
      appendEntry(EntryKind::Debug, m->text);
      follow();
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<usageMsg>(&msg)) {
    usage = m->usage;
    return nullptr;
  }
  if (auto* m = std::any_cast<toolCallMsg>(&msg)) {
    auto ops = exploringOperations(m->call);
    if (!ops.empty()) {
      pushExploring(ops);
      pendingExploring.emplace_back(m->call.CallID, activeExploring);
    } else {
      finishExploring();
      appendEntry(EntryKind::Tool, "→ " + m->call.Name + " " + reasonOrArgs(m->call));
      follow();
    }
    // A queued prompt stops the running turn at its next tool call; one interruption shows one line.
    if (!queued.empty() && running && cancel && !interrupted) {
      cancel();
      interrupted = true;
      finishExploring();
      appendEntry(EntryKind::Status, kInterruptedText);
      follow();
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<toolResultMsg>(&msg)) {
    auto pending = std::find_if(pendingExploring.begin(), pendingExploring.end(),
                                [&](const auto& p) { return p.first == m->call.CallID; });
    if (pending != pendingExploring.end()) {
      const int group = pending->second;
      pendingExploring.erase(pending);
      // A group that another entry has ended shows nothing more.
      if (group >= 0 && group == activeExploring && static_cast<size_t>(activeExploring) < entries.size()) {
        const bool stillActive = std::any_of(pendingExploring.begin(), pendingExploring.end(),
                                             [&](const auto& p) { return p.second == group; });
        auto& e = entries[static_cast<size_t>(activeExploring)];
        e.Text = exploringDisplay(exploringOps, stillActive);
        if (!successfulToolSummary(m->output)) e.Text += "\n  └ " + summarize(m->output);
        changeEntry(static_cast<size_t>(activeExploring));
      }
    } else {
      appendEntry(EntryKind::Tool, "← " + m->call.Name + " " + summarize(m->output));
    }
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<approvalMsg>(&msg)) {
    approval = approvalState{m->request, m->response};
    approvalSelection = 0;
    approvalOpened = now();
    follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<goalContinueMsg>(&msg)) return startGoal(m->id);
  if (auto* m = std::any_cast<turnDoneMsg>(&msg)) return turnCompleted(m->err, true);
  if (auto* m = std::any_cast<compactDoneMsg>(&msg)) {
    if (m->usage) usage = m->usage;
    if (m->err) {
      finishExploring();
      appendEntry(EntryKind::Info, m->info);
      follow();
    }
    return turnCompleted(m->err, false);
  }
  if (std::any_cast<term::TerminateMsg>(&msg) != nullptr) return quit();
  return nullptr;
}

// --- turns ---

term::Cmd Model::startTurn(const std::string& prompt, const std::string& goalID) {
  running = true;
  interrupted = false;
  workingStarted = now();
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  cancel = [ctx] { ctx.Cancel(); };
  auto t = std::make_shared<turnTask>();
  task = t;
  app::App* a = &app;
  Sender send = program;
  return [a, ctx, prompt, goalID, send, t]() -> term::Msg {
    programSink sink(send);
    app::TurnResult r = goalID.empty() ? a->RunTurn(ctx, prompt, sink) : a->RunGoalTurn(ctx, goalID, sink);
    t->Finish();
    return turnDoneMsg{std::move(r.Text), std::move(r.Err)};
  };
}

term::Cmd Model::turnCompleted(const Status& err, bool afterTurn) {
  auto elapsed = now() - workingStarted;
  pendingExploring.clear();  // calls of an ended turn report nothing more
  running = false;
  workingStarted = {};
  cancel = nullptr;
  task.reset();
  // An Esc or a failed stream sends no "done": nothing may stay streaming, or the next answer joins the old one.
  endStreaming();
  if (!interrupted) {
    finishExploring();
    appendEntry(EntryKind::Status, "─ Worked for " + compactDuration(elapsed) + " ─");
    follow();
  }
  interrupted = false;
  if (!err && !err.error().Is(platform::kCanceled)) {
    finishExploring();
    appendEntry(EntryKind::Error, err.error().message());
    follow();
  }
  (void)save();
  if (err && afterTurn && model::IsPlan(app.CurrentMode()) && latestAssistantHasPlan()) {
    planPrompt = 0;
    planPromptOpened = now();
    return nullptr;
  }
  if (!queued.empty()) {
    std::string prompt = queued.front();
    queued.erase(queued.begin());
    removeQueuedEntry(prompt);
    return submit(prompt, true);
  }
  if (err) return continueGoal();
  return nullptr;
}

void Model::endStreaming() {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Streaming) {
      entries[i].Streaming = false;
      changeEntry(i);
    }
  }
  streaming = -1;
}

void Model::removeQueuedEntry(const std::string& prompt) {
  const std::string text = prompt + kQueuedSuffix;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Kind == EntryKind::Queued && entries[i].Text == text) {
      eraseEntry(i);
      return;
    }
  }
}

Status Model::save() {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  if (!contains(cwdHistory, dir)) cwdHistory.push_back(dir);
  session::SessionSnapshot s;
  s.Version = session::kSessionSnapshotVersion;
  s.SessionID = app.SessionID;
  s.UpdatedAtUnix = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count());
  s.CWD = dir;
  s.CWDHistory = cwdHistory;
  s.BedrockMessages = app.RawMessages();
  s.Transcript = entries;
  s.History = history;
  s.Usage = usage;
  s.ContextBudget = app.ContextBudget();
  s.CollaborationMode = app.CurrentMode();
  s.Goal = app.Goals->Get();
  auto st = session::Write(s);
  if (!st) {
    pauseGoal();
    finishExploring();
    appendEntry(EntryKind::Error, "Could not save session: " + st.error().message());
    follow();
  }
  return st;
}

term::Cmd Model::quit() {
  pauseGoal();
  if (cancel) cancel();
  (void)save();
  return term::Quit();
}

Status Model::finish(std::chrono::milliseconds wait) {
  if (task) {
    if (cancel) cancel();
    task->WaitFor(wait);
    endStreaming();  // the turn ended without telling the loop
  }
  app.Processes->StopAll();
  return save();
}

}  // namespace skarnolith::ui
