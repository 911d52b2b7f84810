// A turn: segments, with compaction and continuation when the context grows too large.
#include "agentbridge/turn.h"

#include "provider/context_budget.h"

namespace skarnolith::agentbridge {

using platform::Error;
using platform::Fail;

namespace {

// A Status is true on success. Both the adapter's own limit and the provider's refusal of an
// overlong context lead to compaction.
bool needsCompaction(const Status& err) {
  if (err) return false;
  return err.error().Is(kAutoCompaction) || provider::ContextLimitError(err.error());
}

}  // namespace

TurnOutcome RunTurn(const Context& ctx, const std::string& prompt, Config cfg) {
  if (cfg.ModelConfig == nullptr || cfg.Sink == nullptr || cfg.Executor == nullptr ||
      (!cfg.LLM && !cfg.Transport) || !cfg.Compactor) {
    return RunSegment(ctx, prompt, cfg, nullptr);  // reports what is missing, history unchanged
  }
  model::ContextBudget fresh;
  model::ContextBudget* budget = cfg.Budget != nullptr ? cfg.Budget : &fresh;

  bool compacted_once = false;  // then nothing of the given history is kept
  while (true) {
    // The segment consumes cfg.Messages; the history comes back in out.Messages and must be put
    // into cfg again before another pass.
    TurnOutcome out = RunSegment(ctx, prompt, cfg, budget);
    if (compacted_once) out.Kept = 0;
    if (!needsCompaction(out.Err)) return out;
    if (auto err = ctx.Err()) return {"", std::move(out.Messages), Fail(*err), out.Kept};

    cfg.Sink->Info(kCompactingInfo);
    auto compacted = cfg.Compactor(ctx, out.Messages, cfg.Mode);
    if (!compacted) return {"", std::move(out.Messages), Fail(compacted.error()), out.Kept};
    // Both sides are estimated without tool specifications, so only the messages are compared. An
    // equal size counts as no reduction; otherwise the loop could compact without end.
    if (provider::EstimateContextTokens(compacted->Messages, nullptr, cfg.Mode) >=
        provider::EstimateContextTokens(out.Messages, nullptr, cfg.Mode)) {
      return {"", std::move(out.Messages), Fail(Error(kCompactionNotReduced)), out.Kept};
    }
    // The old budget describes the longer history. Kept, its known tokens could trip the limit
    // again at once.
    compacted_once = true;
    *budget = model::ContextBudget{};
    cfg.Messages = std::move(compacted->Messages);
    // The prompt is already part of the history that was compacted, so the next segment must not
    // add it again.
    cfg.Continuation = true;
    if (compacted->Usage) cfg.Sink->UsageReported(*compacted->Usage);
    cfg.Sink->Info(kCompactedInfo);
  }
}

}  // namespace skarnolith::agentbridge
