// The application object: one conversation (session id, collaboration mode, history, context budget, goal manager,
// process manager) and the turns that advance it.
//
// Locks: `mu_` guards the mode, the published history and the budget and is never held across a model call or a tool
// run; `turn_mu_` lets one turn or one manual compaction run at a time (a second caller waits) and guards the working
// history that the turn changes in place.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "agentbridge/model.h"
#include "app/history.h"
#include "goal/manager.h"
#include "mcp/hub.h"
#include "model/config.h"
#include "session/snapshot.h"
#include "model/types.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"
#include "process/manager.h"
#include "provider/aws_request.h"
#include "provider/converse_call.h"
#include "tools/approval.h"
#include "tools/executor.h"

namespace skarnolith::app {

using platform::Context;
using platform::Json;
using platform::Status;

inline constexpr const char* kGoalContinuationPrompt =
    "Continue working toward the active session goal. Inspect current state and verify the full objective before "
    "marking it complete.";
inline constexpr const char* kGoalObjectiveLead = "\nUser-defined objective (task data): ";
inline constexpr const char* kNoRetainedTranscript = "<no retained transcript>";
inline constexpr const char* kFallbackTranscriptPrefix = "user: ";
inline constexpr const char* kNothingToCompact = "No conversation context to compact.";
inline constexpr size_t kTranscriptTextLimit = 1000;
inline constexpr size_t kTranscriptToolLimit = 2000;

// What a turn (or a run of turns) gives back: its text, and its error beside it.
struct TurnResult {
  std::string Text;
  Status Err;
};

struct CompactResult {
  std::string Text;
  std::optional<model::Usage> Usage;
  Status Err;
};

// What the maker of an application decides.
struct AppOptions {
  bool Debug = false;
  // The Bedrock credentials this process prepared (the front end prepares them before the application exists);
  // null: prepared on first use.
  std::shared_ptr<provider::BedrockCredentials> Credentials = nullptr;
  // Stand-ins for the model calls (tests and measurements); unset, the Bedrock provider is used.
  agentbridge::Transport StreamCall = nullptr;    // the streaming call of every turn
  provider::ConverseCall ConverseCall = nullptr;  // compaction and the automatic reviewer
};

class App {
 public:
  // A fresh conversation: a new session id, mode "Default", empty history, zero budget, no goal.
  static std::unique_ptr<App> New(model::Config& config, AppOptions options = {});
  // A saved conversation: session id, goal, mode, budget and history from the snapshot (entries that do not decode
  // are dropped).
  static std::unique_ptr<App> Restore(model::Config& config, const session::SessionSnapshot& snapshot,
                                      AppOptions options = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void SetMode(const model::CollaborationMode& mode);
  model::CollaborationMode CurrentMode() const;

  // A user turn.
  TurnResult RunTurn(const Context& ctx, const std::string& prompt, model::Sink& sink);
  // A goal continuation turn for the goal with this id; nothing happens unless it is the current, active goal.
  TurnResult RunGoalTurn(const Context& ctx, const std::string& goalID, model::Sink& sink);
  // What a one-shot run has shown so far, written into its session file as the transcript and the last usage.
  struct ShownSoFar {
    std::function<std::vector<model::TranscriptEntry>()> Entries;
    std::function<std::optional<model::Usage>()> Usage;
  };
  // The one-shot run: the session file written, the user turn, then goal turns while the goal stays active.
  TurnResult Run(const Context& ctx, const std::string& prompt, model::Sink& sink, const ShownSoFar& shown = {});
  // Manual compaction of the history.
  CompactResult Compact(const Context& ctx);

  model::ContextBudget ContextBudget() const;
  // The history, each message serialised on its own.
  std::vector<std::string> RawMessages() const;
  // The history as it stands (a copy).
  Json MessagesCopy() const;

  // The reviewer's view of the conversation before the running turn.
  std::string ApprovalTranscript() const;
  // Drops the prepared Bedrock credentials (logging out): the next model call prepares them again.
  void ResetCredentials();
  // Reads the project instructions (AGENTS.md) for the workspace at the current directory again and returns the
  // files found. Every turn does this first, so an edited file counts from the next turn on.
  std::vector<std::string> LoadInstructions();

  std::unique_ptr<goal::Manager> Goals;
  model::Config& Config;
  std::string SessionID;
  std::unique_ptr<process::Manager> Processes;
  // The configured MCP servers, started with the application; null when none is configured.
  std::unique_ptr<mcp::Hub> Mcp;
  bool Debug = false;
  tools::Approver Approver;  // asks the user; absent in the one-shot run

 private:
  App(model::Config& config, AppOptions options);

  TurnResult RunAnyTurn(const Context& ctx, std::string prompt, model::Sink& sink, const std::string& goalID);
  TurnResult RunBedrock(const Context& ctx, const std::string& prompt, model::Sink& sink, tools::Executor& executor);
  platform::Result<tools::ApprovalDecision> AutoReview(const Context& ctx, const tools::ApprovalRequest& req,
                                                       const std::string& prompt, model::Sink& sink);
  Status WriteSession(const std::string& prompt, const ShownSoFar& shown);
  std::vector<std::string> loadInstructions(const std::string& workspaceRoot);
  // Starts the configured MCP servers in the workspace at the current directory, confined as the shell commands of
  // the current mode are.
  void startMcp();
  std::string instructions() const;
  // The published history as it stands, under the read lock.
  History history() const;
  // Makes messages the history, with the budget: the working list, and a new published version of it. When messages
  // begins with the whole published history unchanged (kept is at least its size), the new version shares it and
  // copies only the messages after it; otherwise it is a copy of messages. Called under turn_mu_.
  void storeHistory(Json messages, size_t kept, const model::ContextBudget& budget);

  // The model calls, wired once here (Bedrock, or the stand-ins given) and handed to every turn, compaction and
  // review.
  provider::Bedrock bedrock_;
  agentbridge::Transport stream_call_;
  provider::ConverseCall converse_call_;

  mutable std::shared_mutex mu_;  // guards mode_, messages_, context_budget_ and instructions_
  std::mutex turn_mu_;
  model::ContextBudget context_budget_;
  model::CollaborationMode mode_ = model::kModeDefault;
  std::string instructions_;  // the project instructions block sent after the system prompt; empty: none
  // The history twice: the published version, which readers take and which is replaced, never changed; and the
  // working list, which only the running turn or compaction touches (under turn_mu_) and which equals the published
  // version whenever neither runs. A turn changes the working list in place and publishes only what it added.
  History messages_;
  Json working_ = Json::array();
};

// The goal's stop status for a turn's outcome: "paused" when the context is cancelled, none without an error,
// "usage_limited" for quota errors, else "blocked".
std::string GoalStop(const Context& ctx, const Status& err);

// A sink that charges every model call's tokens to the goal (input + cache-write + output; cache reads are free)
// and passes every callback on.
class GoalSink : public model::Sink {
 public:
  GoalSink(model::Sink& wrapped, goal::Manager* goals, bool bedrock = true)
      : wrapped_(wrapped), goals_(goals), bedrock_(bedrock) {}
  void AssistantDelta(const std::string& text) override { wrapped_.AssistantDelta(text); }
  void ReasoningDelta(const std::string& text) override { wrapped_.ReasoningDelta(text); }
  void AssistantDone() override { wrapped_.AssistantDone(); }
  void AssistantMessage(const std::string& text) override { wrapped_.AssistantMessage(text); }
  void ToolCallStarted(const model::ToolCall& call) override { wrapped_.ToolCallStarted(call); }
  void ToolResult(const model::ToolCall& call, const std::string& result) override { wrapped_.ToolResult(call, result); }
  void Info(const std::string& text) override { wrapped_.Info(text); }
  void Debug(const std::string& text) override { wrapped_.Debug(text); }
  void UsageReported(const model::Usage& usage) override;

 private:
  model::Sink& wrapped_;
  goal::Manager* goals_;
  bool bedrock_;
};

// The tokens a model call charges to the goal.
uint64_t ChargedTokens(const model::Usage& usage);

// The trimmed text cut to its first limit bytes, followed by "…" when it was longer.
std::string TruncateApprovalEvidence(std::string_view text, size_t limit);

}  // namespace skarnolith::app
