// Staying inside the model's context window: the request-size estimate, recognising "context too long" errors,
// and the bounds on single texts and tool outputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/types.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::provider {

inline constexpr uint64_t kBytesPerToken = 4;
inline constexpr std::string_view kTruncationMarker = "\n[Content truncated; inspect the source in smaller ranges.]\n";
inline constexpr size_t kMinimumBound = 60;
inline constexpr size_t kToolOutputLimit = 40000;
inline constexpr size_t kFirstToolOutputBudget = 39744;

// Tokens of {"messages", "system" (the mode's prompt), "tools" (null when none)} as compact JSON, bytes / 4 rounded
// up. The messages are taken as they are (neither repaired nor converted).
uint64_t EstimateContextTokens(const platform::Json& messages, const platform::Json& tools,
                               const model::CollaborationMode& mode);

// The byte length of that compact JSON encoding, before the division.
uint64_t contextBytes(const platform::Json& messages, const platform::Json& tools, const model::CollaborationMode& mode);

// True for Bedrock's "context too long" errors (the error text in any letter case).
bool ContextLimitError(const platform::Error& err);
bool ContextLimitError(const platform::Error* err);

// At most limit bytes: head, truncation marker, tail, never splitting a UTF-8 character; "" below 60 bytes.
std::string BoundText(std::string_view text, size_t limit);

// Text of at most 40,000 bytes unchanged; otherwise {"ok", "original_bytes", "output" (bounded), "truncated": true}
// as compact JSON within 40,000 bytes, "ok" taken from the text when it is a JSON object with a boolean "ok".
std::string BoundToolOutput(std::string_view text);

}  // namespace skarnolith::provider
