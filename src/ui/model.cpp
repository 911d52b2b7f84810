// The Model's start, its messages and the life of a turn: start, report, interruption, completion, the queue, and
// saving the session.
#include "ui/model.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/files.h"
#include "platform/strings.h"
#include "session/session.h"

namespace skarnolith::ui {

using model::EntryKind;
using platform::Status;

namespace {

constexpr const char* kBanner = "skarnolith interactive mode. Ctrl-C or :quit exits; Ctrl-Z suspends.";
constexpr const char* kResumedBanner = "skarnolith interactive mode. Ctrl-C exits; Ctrl-Z suspends.";
constexpr auto kTickEvery = std::chrono::milliseconds(100);

// Yields a single TickMsg. Update asks for the next one as it handles each tick, so a tick branch
// that returned something else would end the chain.
term::Cmd nextTick() {
  return term::Tick(kTickEvery, [](std::chrono::system_clock::time_point at) -> term::Msg { return TickMsg{at}; });
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A prompt still queued when the session is saved has not been sent: it is saved (and restored) as a line saying
// so, not as "Queued". Its text stays in the composer's history for Up.
void markNotSent(model::TranscriptEntry& e) {
  if (e.Kind != EntryKind::Queued) return;
  std::string_view prompt = e.Text;
  // Only the exact suffix is cut; text without it is kept whole. "fix it" plus the suffix becomes
  // "Not sent: fix it".
  if (prompt.ends_with(kQueuedSuffix)) prompt.remove_suffix(std::string_view(kQueuedSuffix).size());
  // The prompt is a view into e.Text, so it must be copied into a new string before e is
  // overwritten. The new kind also makes a second pass over the same entry a no-op.
  e = {EntryKind::Status, "Not sent: " + std::string(prompt), false};
}

}  // namespace

void TurnTask::Finish() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

// The predicate covers a Finish that came before the wait as well as spurious wakeups. On timeout
// the result is the flag's value at that moment.
bool TurnTask::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

bool DecisionChannel::TrySend(tools::ApprovalDecision d) {
  std::lock_guard lock(mu_);
  // The slot is never emptied, not even by Receive, so a channel carries one decision in its whole
  // life. Each approval needs a new one.
  if (value_) return false;
  value_ = d;
  cv_.notify_all();
  return true;
}

std::optional<tools::ApprovalDecision> DecisionChannel::Receive(const platform::Context& ctx) {
  // The callback takes the mutex before notifying. Otherwise a cancellation could fall between the
  // waiter's check and its sleep, and the wakeup would be lost. It is registered before this
  // thread locks the mutex, because the callback needs the same lock.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return value_.has_value() || ctx.Done(); });
  // A decision wins when the context has ended as well; nothing is returned only if no answer
  // arrived.
  if (value_) return value_;
  return std::nullopt;
}

Model::Model(app::App& a, const session::SessionSnapshot* snapshot) : app_(a) {
  if (snapshot != nullptr) {
    std::vector<model::TranscriptEntry> restored = snapshot->Transcript;
    for (auto& e : restored) {
      // A flag left over from a session saved in mid-stream would make new reasoning text join the
      // old last entry.
      e.Streaming = false;
      markNotSent(e);  // sessions saved before queued prompts were marked
    }
    // Has to come before the lines appended below, since it discards the whole current list.
    ReplaceEntries(std::move(restored));
    history_ = snapshot->History;
    usage_ = snapshot->Usage;
    cwd_history_ = snapshot->CWDHistory;
    if (snapshot->CWD && !contains(cwd_history_, *snapshot->CWD)) cwd_history_.push_back(*snapshot->CWD);
    if (entries_.empty()) AppendEntry(EntryKind::Debug, kResumedBanner);
    AppendEntry(EntryKind::Info, "resumed session " + app_.SessionID);
  } else {
    AppendEntry(EntryKind::Debug, kBanner);
    if (app_.Debug) AppendEntry(EntryKind::Debug, "debug enabled; session_id=" + app_.SessionID);
  }
  if (std::vector<std::string> files = app_.LoadInstructions(); !files.empty()) {
    AppendEntry(EntryKind::Info, "Project instructions: " + platform::Join(files, ", "));
  }
  Follow();
}

term::Cmd Model::Init() { return term::Batch({nextTick(), ContinueGoal()}); }

// --- transcript changes ---

void Model::AppendEntry(EntryKind kind, std::string text, bool streamingEntry) {
  // Taken before the push, when the size equals the new entry's index. With 5 entries the new
  // index is 5: a mark at 9 drops to 5, a mark at 2 stays.
  dirty_from_ = std::min(dirty_from_, entries_.size());
  entries_.push_back({kind, std::move(text), streamingEntry});
}

// An entry before the rendered ones needs nothing: it is rendered fresh when the screen reaches it.
void Model::ChangeEntry(size_t index) {
  if (index >= transcript_cache_.First) dirty_from_ = std::min(dirty_from_, index);
}

void Model::EraseEntry(size_t index) {
  if (index >= entries_.size()) return;
  entries_.erase(entries_.begin() + static_cast<long>(index));
  // An entry before the cached range has no rendered rows, so the range only moves down by one and
  // nothing needs drawing again.
  if (index < transcript_cache_.First) --transcript_cache_.First;
  else dirty_from_ = std::min(dirty_from_, index);
  // Indexes past the erased entry move down by one.
  auto shift = [&](int& i) {
    // Erasing entry 3 turns an index of 3 into -1 (none) and 5 into 4, while 2 stays. A pending
    // call whose group becomes -1 is still matched by its id later, but changes no entry.
    if (i == static_cast<int>(index)) i = -1;
    else if (i > static_cast<int>(index)) --i;
  };
  shift(streaming_);
  shift(active_exploring_);
  for (auto& p : pending_exploring_) shift(p.second);
}

void Model::ReplaceEntries(std::vector<model::TranscriptEntry> list) {
  entries_ = std::move(list);
  // The cache and all the saved indexes refer to the old list, so they are reset together with it.
  transcript_cache_ = TranscriptRenderCache{};
  dirty_from_ = 0;
  streaming_ = -1;
  active_exploring_ = -1;
  pending_exploring_.clear();
}

// Closes the open group but keeps the pending calls. Their late results are then still recognised
// and swallowed, instead of showing up as separate "←" lines.
void Model::FinishExploring() {
  active_exploring_ = -1;
  exploring_ops_.clear();
}

void Model::PushExploring(const std::vector<ExploringOperation>& ops) {
  // Operations join the current group while it is open and its entry still reads as an exploring
  // one. Otherwise they start a new group, replacing the collected operations.
  if (active_exploring_ >= 0 && static_cast<size_t>(active_exploring_) < entries_.size() &&
      entries_[static_cast<size_t>(active_exploring_)].Text.starts_with("• Explor")) {
    exploring_ops_.insert(exploring_ops_.end(), ops.begin(), ops.end());
    entries_[static_cast<size_t>(active_exploring_)].Text = ExploringDisplay(exploring_ops_, true);
    ChangeEntry(static_cast<size_t>(active_exploring_));
  } else {
    exploring_ops_ = ops;
    AppendEntry(EntryKind::Tool, ExploringDisplay(exploring_ops_, true));
    active_exploring_ = static_cast<int>(entries_.size()) - 1;
  }
  Follow();
}

void Model::ScrollEnd() {
  // With 120 rows and a viewport of 30 the offset is 90; with 20 rows it is held at 0.
  transcript_scroll_ = std::max(0, transcript_lines_ - transcript_viewport_);
  transcript_follow_ = true;
}

void Model::Follow() {
  if (transcript_follow_) ScrollEnd();
}

// --- messages ---

term::Cmd Model::Update(const term::Msg& msg) {
  // Messages are told apart by their exact type. One that matches no branch is ignored, so a new
  // message type needs its own branch here.
  if (auto* k = std::any_cast<term::KeyMsg>(&msg)) return UpdateKey(*k);
  if (std::any_cast<TickMsg>(&msg) != nullptr) {
    // Clearing both flags on the tick lets streamed text and a pending resize be rendered again,
    // which bounds that work to the tick's pace.
    stream_rendered_ = false;
    resize_pending_ = false;
    return nextTick();
  }
  if (auto* m = std::any_cast<DeltaMsg>(&msg)) {
    // The first delta opens the assistant entry and later ones extend it through the saved index,
    // even when other entries have been appended since.
    if (streaming_ < 0) {
      AppendEntry(EntryKind::Assistant, "", true);
      streaming_ = static_cast<int>(entries_.size()) - 1;
    }
    entries_[static_cast<size_t>(streaming_)].Text += m->Text;
    ChangeEntry(static_cast<size_t>(streaming_));
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<ReasoningMsg>(&msg)) {
    // Reasoning extends only the very last entry, and only while it streams. After anything else
    // has been appended, a new entry begins.
    if (!entries_.empty() && entries_.back().Kind == EntryKind::Reasoning && entries_.back().Streaming) {
      entries_.back().Text += m->Text;
      ChangeEntry(entries_.size() - 1);
    } else {
      AppendEntry(EntryKind::Reasoning, m->Text, true);
    }
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<term::WindowSizeMsg>(&msg)) {
    width_ = m->Width;
    height_ = m->Height;
    composer_.Width = std::max(1, width_ - 3);
    // A width of 0 means nothing has been rendered yet, so there is no old cache to rebuild.
    resize_pending_ = transcript_cache_.Width != 0;
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<term::PasteMsg>(&msg)) {
    // A paste is dropped while a turn runs or while an approval, permission or plan prompt is
    // open.
    if (!running_ && !approval_ && permission_prompt_ < 0 && plan_prompt_ < 0) {
      composer_.InsertPaste(m->Text);
      slash_selection_ = 0;
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<AssistantMsg>(&msg)) {
    FinishExploring();
    AppendEntry(EntryKind::Assistant, m->Text);
    Follow();
    return nullptr;
  }
  if (std::any_cast<DoneMsg>(&msg) != nullptr) {
    EndStreaming();
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<InfoMsg>(&msg)) {
    FinishExploring();
    AppendEntry(EntryKind::Info, m->Text);
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<DebugMsg>(&msg)) {
    if (app_.Debug) {
      FinishExploring();
      AppendEntry(EntryKind::Debug, m->Text);
      Follow();
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<UsageMsg>(&msg)) {
    usage_ = m->Usage;
    return nullptr;
  }
  if (auto* m = std::any_cast<ToolCallMsg>(&msg)) {
    auto ops = ExploringOperations(m->Call);
    if (!ops.empty()) {
      PushExploring(ops);
      // Must follow PushExploring, which may open a new group and so change the index stored here.
      pending_exploring_.emplace_back(m->Call.CallID, active_exploring_);
    } else {
      FinishExploring();
      AppendEntry(EntryKind::Tool, "→ " + m->Call.Name + " " + ReasonOrArgs(m->Call));
      Follow();
    }
    // A queued prompt stops the running turn at its next tool call; one interruption shows one line.
    if (!queued_.empty() && running_ && cancel_ && !interrupted_) {
      cancel_();
      interrupted_ = true;
      FinishExploring();
      AppendEntry(EntryKind::Status, kInterruptedText);
      Follow();
    }
    return nullptr;
  }
  if (auto* m = std::any_cast<ToolResultMsg>(&msg)) {
    auto pending = std::find_if(pending_exploring_.begin(), pending_exploring_.end(),
                                [&](const auto& p) { return p.first == m->Call.CallID; });
    if (pending != pending_exploring_.end()) {
      const int group = pending->second;
      pending_exploring_.erase(pending);
      // A group that another entry has ended shows nothing more.
      if (group >= 0 && group == active_exploring_ && static_cast<size_t>(active_exploring_) < entries_.size()) {
        // The finished call has already been removed, so it doesn't count itself. With calls A and
        // B in one group, A's result leaves the group active and B's ends it.
        const bool stillActive = std::any_of(pending_exploring_.begin(), pending_exploring_.end(),
                                             [&](const auto& p) { return p.second == group; });
        auto& e = entries_[static_cast<size_t>(active_exploring_)];
        e.Text = ExploringDisplay(exploring_ops_, stillActive);
        if (!SuccessfulToolSummary(m->Output)) e.Text += "\n  └ " + Summarize(m->Output);
        ChangeEntry(static_cast<size_t>(active_exploring_));
      }
    } else {
      AppendEntry(EntryKind::Tool, "← " + m->Call.Name + " " + Summarize(m->Output));
    }
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<ApprovalMsg>(&msg)) {
    approval_ = ApprovalState{m->Request, m->Response};
    approval_selection_ = 0;
    approval_opened_ = Now();
    Follow();
    return nullptr;
  }
  if (auto* m = std::any_cast<GoalContinueMsg>(&msg)) return StartGoal(m->ID);
  if (auto* m = std::any_cast<TurnDoneMsg>(&msg)) return TurnCompleted(m->Err, true);
  if (auto* m = std::any_cast<CompactDoneMsg>(&msg)) {
    if (m->Usage) usage_ = m->Usage;
    // Despite its name, Err tests true on success; error() is read only when it tests false.
    if (m->Err) {
      FinishExploring();
      AppendEntry(EntryKind::Info, m->Info);
      Follow();
    }
    return TurnCompleted(m->Err, false);
  }
  if (std::any_cast<term::TerminateMsg>(&msg) != nullptr) return Quit();
  return nullptr;
}

// --- turns ---

term::Cmd Model::StartTurn(const std::string& prompt, const std::string& goalID) {
  running_ = true;
  interrupted_ = false;
  working_started_ = Now();
  auto ctx = platform::Context::WithCancel(platform::Context::Background());
  // Holds its own copy of the context, so cancelling works for as long as the function is kept.
  cancel_ = [ctx] { ctx.Cancel(); };
  auto t = std::make_shared<TurnTask>();
  task_ = t;
  app::App* a = &app_;
  Sender send = program_;
  // Runs on a background thread, so it captures copies and the App pointer but never the Model.
  // The App has to outlive the task.
  return [a, ctx, prompt, goalID, send, t]() -> term::Msg {
    ProgramSink sink(send);
    app::TurnResult r = goalID.empty() ? a->RunTurn(ctx, prompt, sink) : a->RunGoalTurn(ctx, goalID, sink);
    // Signalled before the message is returned: Model::Finish can then stop waiting even though
    // the loop no longer takes messages.
    t->Finish();
    return TurnDoneMsg{std::move(r.Text), std::move(r.Err)};
  };
}

term::Cmd Model::TurnCompleted(const Status& err, bool afterTurn) {
  // Read before the start time is cleared below.
  auto elapsed = Now() - working_started_;
  pending_exploring_.clear();  // calls of an ended turn report nothing more
  running_ = false;
  working_started_ = {};
  cancel_ = nullptr;
  task_.reset();
  // An Esc or a failed stream sends no "done": nothing may stay streaming, or the next answer joins the old one.
  EndStreaming();
  if (!interrupted_) {
    FinishExploring();
    AppendEntry(EntryKind::Status, "─ Worked for " + CompactDuration(elapsed) + " ─");
    Follow();
  }
  interrupted_ = false;
  // Cancellation is not shown as an error; other failures get their own line.
  if (!err && !err.error().Is(platform::kCanceled)) {
    FinishExploring();
    AppendEntry(EntryKind::Error, err.error().message());
    Follow();
  }
  (void)Save();
  // The plan prompt goes ahead of the queue. Returning here leaves queued prompts waiting while
  // the user answers.
  if (err && afterTurn && model::IsPlan(app_.CurrentMode()) && LatestAssistantHasPlan()) {
    plan_prompt_ = 0;
    plan_prompt_opened_ = Now();
    return nullptr;
  }
  // The queue is served after a failed or cancelled turn too, which is how a prompt that
  // interrupts a turn gets sent. A goal goes on only after success.
  if (!queued_.empty()) {
    // Copied first, because the erase destroys the element.
    std::string prompt = queued_.front();
    queued_.erase(queued_.begin());
    RemoveQueuedEntry(prompt);
    return Submit(prompt, true);
  }
  if (err) return ContinueGoal();
  return nullptr;
}

void Model::EndStreaming() {
  // Walks the whole list, since a reasoning entry can be streaming besides the one streaming_
  // points to.
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Streaming) {
      entries_[i].Streaming = false;
      ChangeEntry(i);
    }
  }
  streaming_ = -1;
}

void Model::RemoveQueuedEntry(const std::string& prompt) {
  const std::string text = prompt + kQueuedSuffix;
  for (size_t i = 0; i < entries_.size(); ++i) {
    // The first match is the oldest, so of two identical queued prompts the one leaving the front
    // of the queue loses its line.
    if (entries_[i].Kind == EntryKind::Queued && entries_[i].Text == text) {
      EraseEntry(i);
      return;
    }
  }
}

Status Model::Save() {
  auto cwd = platform::CurrentDir();
  std::string dir = cwd ? *cwd : std::string();
  if (!contains(cwd_history_, dir)) cwd_history_.push_back(dir);
  session::SessionSnapshot s;
  s.Version = session::kSessionSnapshotVersion;
  s.SessionID = app_.SessionID;
  s.UpdatedAtUnix = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count());
  s.CWD = dir;
  s.CWDHistory = cwd_history_;
  s.BedrockMessages = app_.RawMessages();
  s.Transcript = entries_;
  // Only the snapshot's copy is rewritten; on screen the prompts remain queued and can still be
  // sent.
  for (auto& e : s.Transcript) markNotSent(e);
  s.History = history_;
  s.Usage = usage_;
  s.ContextBudget = app_.ContextBudget();
  s.CollaborationMode = app_.CurrentMode();
  s.Goal = app_.Goals->Get();
  auto st = session::Write(s);
  if (!st) {
    // A failed save also pauses the goal, so that it doesn't carry on by itself with unsaved
    // progress.
    PauseGoal();
    FinishExploring();
    AppendEntry(EntryKind::Error, "Could not save session: " + st.error().message());
    Follow();
  }
  return st;
}

term::Cmd Model::Quit() {
  PauseGoal();
  if (cancel_) cancel_();
  // A turn cut off by quitting reads as one cut off by Esc, also after resume.
  if (running_ && !interrupted_) {
    // Set before the line is added, so that the interruption is reported once, and before Save, so
    // that the line is in the stored transcript.
    interrupted_ = true;
    FinishExploring();
    AppendEntry(EntryKind::Status, kInterruptedText);
    Follow();
  }
  (void)Save();
  return term::Quit();
}

Status Model::Finish(std::chrono::milliseconds wait) {
  // The task is still set only if the loop ended before handling the turn's end.
  if (task_) {
    if (cancel_) cancel_();
    // The result is ignored on purpose of the bound: after a timeout the sessions are stopped and
    // the save happens all the same.
    task_->WaitFor(wait);
    EndStreaming();  // the turn ended without telling the loop
  }
  app_.Processes->StopAll();
  return Save();
}

}  // namespace skarnolith::ui
