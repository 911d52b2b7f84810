// The goal record: one objective the conversation pursues across turns, its status and its accounting.
//
// Its JSON is the goal companion file beside a session and the snapshot's "goal" member; members are written in
// the order of the record below, "token_budget" only when a budget is set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::goal {

inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kUsageLimited = "usage_limited";
inline constexpr std::string_view kBudgetLimited = "budget_limited";

struct State {
  std::string ID;              // "id": version-4 UUID text, new for every created goal
  std::string Objective;       // "objective": 1 to 4000 bytes
  std::string Status;          // "status"
  uint64_t TokenBudget = 0;    // "token_budget": 0 means no limit (and the member is left out)
  uint64_t TokensUsed = 0;     // "tokens_used"
  int64_t TimeUsedMillis = 0;  // "time_used_millis": working time spent in turns
  uint64_t Turns = 0;          // "turns": turns begun while the goal was active
  int64_t UpdatedAt = 0;       // "updated_at": whole seconds since 1970-01-01 UTC
  bool operator==(const State&) const = default;
};

platform::OrderedJson StateToJSON(const State& s);
// Decodes a goal object. Unknown members are ignored and null counts as absent; a known member of another type
// (or a number out of range) is an error naming the member.
platform::Result<State> StateFromJSON(const platform::Json& j);

// The goal file's text: the compact JSON of the state, or "null" when there is no goal.
std::string EncodeGoal(const std::optional<State>& s);
// The inverse: "null" reads as no goal.
platform::Result<std::optional<State>> DecodeGoal(std::string_view text);

}  // namespace skarnolith::goal
