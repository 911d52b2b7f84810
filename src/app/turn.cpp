// A turn of the application: goal bookkeeping around it, the turn's policy and executor, and the agent turn loop
// over the working history, which is stored back and published however the turn ends.
#include "agentbridge/turn.h"
#include "app/app.h"
#include "goal/state.h"
#include "platform/files.h"
#include "provider/compaction.h"
#include "security/paths.h"
#include "security/policy.h"
#include "tools/executor.h"

namespace skarnolith::app {

using platform::Fail;

TurnResult App::RunTurn(const Context& ctx, const std::string& prompt, model::Sink& sink) {
  return RunAnyTurn(ctx, prompt, sink, "");
}

TurnResult App::RunGoalTurn(const Context& ctx, const std::string& goalID, model::Sink& sink) {
  return RunAnyTurn(ctx, "", sink, goalID);
}

TurnResult App::RunAnyTurn(const Context& ctx, std::string prompt, model::Sink& sink, const std::string& goalID) {
  std::lock_guard turn(turn_mu_);
  if (auto cancelled = ctx.Err()) {
    auto g = Goals->Get();
    if (g && g->Status == goal::kActive) {
      if (auto st = Goals->SetStatus(goal::kPaused); !st) return {"", Fail(st.error())};
    }
    return {"", Fail(*cancelled)};
  }
  if (!goalID.empty()) {
    auto g = Goals->Get();
    if (!g || g->ID != goalID || g->Status != goal::kActive) return {"", {}};
    prompt = std::string(kGoalContinuationPrompt) + kGoalObjectiveLead + platform::WriteJSON(Json(g->Objective));
  }
  if (auto st = Goals->Begin(); !st) return {"", Fail(st.error())};

  TurnResult result;
  {
    GoalSink wrapped(sink, Goals.get(), true);
    result = [&]() -> TurnResult {
      model::CollaborationMode mode = CurrentMode();
      auto cwd = platform::CurrentDir();
      if (!cwd) return {"", Fail(cwd.error())};
      auto root = security::CanonicalMissing(*cwd);
      if (!root) return {"", Fail(root.error())};
      loadInstructions(*root);
      tools::ExecutorOptions options;
      options.Goals = Goals.get();
      options.Config = &Config;
      options.Policy = security::BuildPolicy(Config, *root);
      options.Mode = mode;
      options.Processes = Processes.get();
      options.Mcp = Mcp.get();
      options.Approve = Approver;
      options.AutoReview = [this, prompt, &wrapped](const Context& c, const tools::ApprovalRequest& req) {
        return AutoReview(c, req, prompt, wrapped);
      };
      tools::Executor executor(std::move(options));
      if (auto st = executor.ConfirmWorkspaceTools(ctx); !st) return {"", Fail(st.error())};
      TurnResult r = RunBedrock(ctx, prompt, wrapped, executor);
      // A server that failed to start or gave up during the turn is news for the user, said once.
      if (Mcp) {
        for (const auto& line : Mcp->TakeNotices()) wrapped.Info(line);
      }
      return r;
    }();
  }
  if (auto st = Goals->End(GoalStop(ctx, result.Err)); !st) result.Err = Fail(st.error());
  return result;
}

TurnResult App::RunBedrock(const Context& ctx, const std::string& prompt, model::Sink& sink,
                           tools::Executor& executor) {
  agentbridge::Config cfg;
  model::ContextBudget budget;
  {
    std::shared_lock lock(mu_);
    cfg.Mode = mode_;
    budget = context_budget_;
  }
  // The turn takes the working list over and changes it in place; readers keep the published version meanwhile.
  cfg.Messages = std::move(working_);
  working_ = Json::array();
  cfg.ModelConfig = &Config;
  cfg.SessionID = SessionID;
  cfg.Executor = &executor;
  cfg.Sink = &sink;
  cfg.Budget = &budget;
  cfg.Transport = stream_call_;
  cfg.Compactor = [call = converse_call_](const Context& c, const Json& messages, const model::CollaborationMode& mode) {
    return provider::CompactWith(c, messages, mode, call);
  };
  agentbridge::TurnOutcome out;
  try {
    out = agentbridge::RunTurn(ctx, prompt, std::move(cfg));
  } catch (...) {
    working_ = history().ToJson();  // the list the turn took is gone; the published version is the same history
    throw;
  }
  // Stored also when the turn failed: a failed or cancelled turn keeps what it completed.
  storeHistory(std::move(out.Messages), out.Kept, budget);
  return {std::move(out.Text), std::move(out.Err)};
}

}  // namespace skarnolith::app
