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

struct assistantMsg { std::string text; };
struct deltaMsg { std::string text; };
struct reasoningMsg { std::string text; };
struct infoMsg { std::string text; };
struct debugMsg { std::string text; };
struct doneMsg {};
struct toolCallMsg { model::ToolCall call; };
struct toolResultMsg {
  model::ToolCall call;
  std::string output;  // the one-line summary of the result
};
struct usageMsg { model::Usage usage; };

// A reply channel with room for one decision: the loop's answer never waits, also when the asking turn has
// already given up; a second answer is dropped.
class decisionChannel {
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

struct approvalState {
  tools::ApprovalRequest request;
  std::shared_ptr<decisionChannel> response;
};
struct approvalMsg {
  tools::ApprovalRequest request;
  std::shared_ptr<decisionChannel> response;
};

struct turnDoneMsg {
  std::string text;
  platform::Status err;
};
struct compactDoneMsg {
  std::string info;
  std::optional<model::Usage> usage;
  platform::Status err;
};
struct goalContinueMsg { std::string id; };
struct tickMsg { std::chrono::system_clock::time_point at; };

}  // namespace skarnolith::ui
