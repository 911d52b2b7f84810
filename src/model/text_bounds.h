// The bounds on single texts and tool outputs that keep what the model reads inside its context window; the tool
// executor bounds every result with them and the provider every piece of compaction evidence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace skarnolith::model {

inline constexpr std::string_view kTruncationMarker = "\n[Content truncated; inspect the source in smaller ranges.]\n";
inline constexpr size_t kMinimumBound = 60;
inline constexpr size_t kToolOutputLimit = 40000;
inline constexpr size_t kFirstToolOutputBudget = 39744;

// At most limit bytes: head, truncation marker, tail, never splitting a UTF-8 character; "" below 60 bytes.
std::string BoundText(std::string_view text, size_t limit);

// Text of at most 40,000 bytes unchanged; otherwise {"ok", "original_bytes", "output" (bounded), "truncated": true}
// as compact JSON within 40,000 bytes, "ok" taken from the text when it is a JSON object with a boolean "ok".
std::string BoundToolOutput(std::string_view text);

}  // namespace skarnolith::model
