// History compaction: a long conversation replaced by the user's own recent words and a checkpoint summary that
// one model call writes from the whole history, oldest evidence dropped first until the request fits.
#pragma once

#include <optional>

#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "provider/aws_request.h"
#include "provider/converse_call.h"

namespace skarnolith::provider {

inline constexpr uint64_t kCompactionLimitTokens = 950000;
inline constexpr uint64_t kCompactionReserveTokens = 8000;
inline constexpr size_t kEvidenceBlockBound = 40000;
inline constexpr size_t kCheckpointSummaryBound = 32000;
inline constexpr size_t kRetainedUserTextBudget = 80000;
inline constexpr std::string_view kCheckpointPrefix = "[Context checkpoint]\n";

struct CompactionResult {
  Json Messages;                      // the new history
  std::optional<model::Usage> Usage;  // none when nothing was compacted
};

// The checkpointed history for messages; the input is not changed. An empty history comes back unchanged.
Result<CompactionResult> CompactHistory(const Bedrock& b, const Context& ctx, const Json& messages,
                                        const model::CollaborationMode& mode);
// CompactHistory over any Converse call.
Result<CompactionResult> CompactWith(const Context& ctx, const Json& messages, const model::CollaborationMode& mode,
                                     const ConverseCall& call);

// Every content block as a message of its own with one bounded text block: its text, or the block's JSON.
Json CompactInput(const Json& messages);
// The user's own texts, newest first within 80,000 bytes, one message per user message, oldest first; earlier
// checkpoints are left out.
Json RetainedUserMessages(const Json& messages);

}  // namespace skarnolith::provider
