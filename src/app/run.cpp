// The one-shot run: the prompt's turn, then goal continuation turns while the goal stays active, with the session
// file written before the first turn and after every turn.
#include "app/app.h"
#include "goal/state.h"
#include "platform/files.h"
#include "session/session.h"
#include "provider/compaction.h"

namespace skarnolith::app {

using platform::Fail;

Status App::WriteSession(const std::string& prompt, const ShownSoFar& shown) {
  session::SessionSnapshot s;
  s.Version = session::kSessionSnapshotVersion;
  s.SessionID = SessionID;
  if (auto cwd = platform::CurrentDir()) s.CWD = *cwd;
  s.Goal = Goals->Get();
  s.BedrockMessages = RawMessages();
  s.ContextBudget = ContextBudget();
  s.CollaborationMode = CurrentMode();
  s.History = {prompt};
  if (shown.Entries) s.Transcript = shown.Entries();
  if (shown.Usage) s.Usage = shown.Usage();
  session::Touch(s);
  return session::Write(s);
}

TurnResult App::Run(const Context& ctx, const std::string& prompt, model::Sink& sink, const ShownSoFar& shown) {
  if (auto st = WriteSession(prompt, shown); !st) return {"", Fail(st.error())};
  TurnResult last = RunTurn(ctx, prompt, sink);
  while (true) {
    auto g = Goals->Get();
    // Written after every turn, with or without a goal, so that a resumed session holds the turn's answer and
    // tool work.
    if (auto st = WriteSession(prompt, shown); !st) {
      if (g) (void)Goals->SetStatus(goal::kPaused);
      return {std::move(last.Text), Fail(st.error())};
    }
    if (!last.Err || ctx.Done() || !g || g->Status != goal::kActive) break;
    last = RunGoalTurn(ctx, g->ID, sink);
  }
  if (last.Err && ctx.Done()) return {std::move(last.Text), Fail(*ctx.Err())};
  return last;
}

CompactResult App::Compact(const Context& ctx) {
  std::lock_guard turn(turn_mu_);
  CompactResult out;
  Status begun = Goals->Begin();
  if (!begun) {
    out.Err = begun;
  } else {
    model::CollaborationMode mode = CurrentMode();
    if (working_.empty()) {
      out.Text = kNothingToCompact;
    } else {
      auto compacted = provider::CompactWith(ctx, working_, mode, converse_call_);
      if (!compacted) {
        out.Err = Fail(compacted.error());
      } else {
        size_t before = working_.size();
        size_t after = compacted->Messages.size();
        storeHistory(std::move(compacted->Messages), 0, model::ContextBudget{});
        out.Text = fmt::format("Context compacted: {} messages replaced with {} checkpoint messages.", before, after);
        out.Usage = compacted->Usage;
      }
    }
  }
  if (out.Usage) {
    if (auto st = Goals->Account(ChargedTokens(*out.Usage)); !st) out.Err = st;
  }
  if (auto st = Goals->End(GoalStop(ctx, out.Err)); !st) out.Err = st;
  return out;
}

}  // namespace skarnolith::app
