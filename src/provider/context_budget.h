// Staying inside the model's context window: the request-size estimate and recognising "context too long" errors.
// The bounds on single texts and tool outputs are the model package's (model/text_bounds.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/types.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::provider {

inline constexpr uint64_t kBytesPerToken = 4;

// Tokens of {"messages", "system" (the mode's prompt), "tools" (null when none)} as compact JSON, bytes / 4 rounded
// up. The messages are taken as they are (neither repaired nor converted).
uint64_t EstimateContextTokens(const platform::Json& messages, const platform::Json& tools,
                               const model::CollaborationMode& mode);

// The byte length of that compact JSON encoding, before the division.
uint64_t ContextBytes(const platform::Json& messages, const platform::Json& tools, const model::CollaborationMode& mode);

// True for Bedrock's "context too long" errors (the error text in any letter case).
bool ContextLimitError(const platform::Error& err);
bool ContextLimitError(const platform::Error* err);

}  // namespace skarnolith::provider
