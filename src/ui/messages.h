// The messages of the chat's event loop besides the terminal's own (keys, pastes, window sizes): what a turn
// reports through its sink, approvals, the ends of turns and compactions, goal continuations and the tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "tools/approval.h"

namespace skarnolith::ui {

struct AssistantMsg { std::string Text; };
struct DeltaMsg { std::string Text; };
struct ReasoningMsg { std::string Text; };
struct InfoMsg { std::string Text; };
struct DebugMsg { std::string Text; };
struct DoneMsg {};
struct ToolCallMsg { model::ToolCall Call; };
struct ToolResultMsg {
  model::ToolCall Call;
  std::string Output;  // the one-line summary of the result
};
struct UsageMsg { model::Usage Usage; };

// A reply channel with room for one decision: the loop's answer never waits, also when the asking turn has
// already given up; a second answer is dropped.
class DecisionChannel {
 public:
  // False when a decision is already waiting.
  bool TrySend(tools::ApprovalDecision d);
  // Waits for the decision or the end of the context (then nothing).
  std::optional<tools::ApprovalDecision> Receive(const platform::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<tools::ApprovalDecision> value_;
};

struct ApprovalState {
  tools::ApprovalRequest Request;
  std::shared_ptr<DecisionChannel> Response;
};
struct ApprovalMsg {
  tools::ApprovalRequest Request;
  std::shared_ptr<DecisionChannel> Response;
};

struct TurnDoneMsg {
  std::string Text;
  platform::Status Err;
};
struct CompactDoneMsg {
  std::string Info;
  std::optional<model::Usage> Usage;
  platform::Status Err;
};
struct GoalContinueMsg { std::string ID; };
struct TickMsg { std::chrono::system_clock::time_point At; };

}  // namespace skarnolith::ui
