// The tool executor: runs one tool call of the model and turns whatever happens into the result text.
//
// Built afresh for every turn by the application. It checks the goal state and the collaboration mode, dispatches
// by tool name, bounds the result, records the outcome for the goal, decides the network permission of shell
// commands and the path permission of every file access (asking an approver when the policy does not allow it),
// and remembers "always" answers in the configuration.
#pragma once

#include <string>

#include "goal/manager.h"
#include "model/config.h"
#include "model/types.h"
#include "platform/child_process.h"
#include "platform/context.h"
#include "process/manager.h"
#include "security/policy.h"
#include "tools/approval.h"

namespace skarnolith::tools {

using platform::Context;
using platform::Json;
using platform::Result;

// What the application hands the executor for one turn.
struct ExecutorOptions {
  goal::Manager* Goals = nullptr;      // may be absent
  model::Config* Config = nullptr;     // shared with the application; saved when an answer is remembered
  security::Policy Policy;             // this turn's copy; approved roots are added to it
  model::CollaborationMode Mode = model::kModeDefault;
  process::Manager* Processes = nullptr;
  Approver Approve;                    // asks the user; may be absent
  Approver AutoReview;                 // asks the automatic reviewer; may be absent
  std::string Program;                 // this program's executable, for the Python tools' AWS bridge; empty: the running one
};

class Executor {
 public:
  explicit Executor(ExecutorOptions options);

  // The result text of one call; never fails.
  std::string Execute(const Context& ctx, const model::ToolCall& call);

  // The goal manager the tools report to; null when there is none.
  goal::Manager* goals() const { return goals_; }
  // The root of the workspace this turn works in.
  const std::string& workspace_root() const { return policy_.WorkspaceRoot; }

 private:
  // The canonical allowed path, asking for a "filesystem access" approval when it lies outside the roots.
  Result<std::string> ResolvePath(const Context& ctx, std::string_view path, bool write);
  // Whether approval requests for this command go to the automatic reviewer.
  bool AutomaticReviewFor(std::string_view command) const;
  // The network permission of a command text that names targets: remembered rules, then the policy, asking for a
  // "network access" approval when it says "approve". An error when refused; true when a rule or an approval
  // let the network in, false when the policy allows it without a decision.
  Result<bool> NetworkDecision(const Context& ctx, const std::string& cmd, const std::string& workdir);

  Result<std::string> ExecCommand(const Context& ctx, const Json& args);
  Result<std::string> WriteStdin(const Context& ctx, const Json& args);
  Result<std::string> ReadFile(const Context& ctx, const Json& args);
  Result<std::string> WriteFile(const Context& ctx, const Json& args);
  Result<std::string> Replace(const Context& ctx, const Json& args);
  Result<std::string> List(const Context& ctx, const Json& args);
  Result<std::string> GoalTool(std::string_view name, const Json& args);
  Result<std::string> Python(const Context& ctx, std::string_view name, const Json& args);
  Result<std::string> AWSTool(const Context& ctx, const Json& args);
  Result<std::string> AWSCLI(const Context& ctx, const Json& args);
  Result<std::string> AWSSignedRequest(const Context& ctx, const Json& args);
  // Every local path the AWS command-line arguments open must lie in a writable root; no approval is asked.
  platform::Status ValidateAWSCLIFilesystemArgs(const std::vector<std::string>& args) const;

  platform::Status RememberNetwork(const std::vector<security::NetworkTarget>& targets, std::string_view action,
                                   bool wildcard);
  model::ProjectTrustProfile& Profile();
  const model::ProjectTrustProfile* FindProfile() const;
  // Runs "aws" in the workspace with the tools' environment, no terminal and a time limit ("aws cli timed out
  // after %ds" when it passes); standard error joins standard output when combined; output bounded by limit.
  Result<platform::RunOutput> RunAWS(const Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args, std::chrono::seconds timeout,
                                     bool combined, size_t limit) const;

  goal::Manager* goals_;
  model::Config* config_;
  security::Policy policy_;
  model::CollaborationMode mode_;
  process::Manager* processes_;
  Approver approve_;
  Approver auto_review_;
  std::string program_;
};

}  // namespace skarnolith::tools
