// The tool executor: runs one tool call of the model and turns whatever happens into the result text.
//
// Built afresh for every turn by the application. It checks the goal state and the collaboration mode, dispatches
// by tool name, bounds the result, records the outcome for the goal, decides the network permission of shell
// commands and the path permission of every file access (asking an approver when the policy does not allow it),
// and remembers "always" answers in the configuration.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "goal/manager.h"
#include "mcp/hub.h"
#include "model/config.h"
#include "model/types.h"
#include "platform/child_process.h"
#include "platform/context.h"
#include "process/manager.h"
#include "process/spawn.h"
#include "security/policy.h"
#include "tools/approval.h"
#include "tools/network_gate.h"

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
  mcp::Hub* Mcp = nullptr;             // the MCP servers; may be absent
};

class Executor {
 public:
  explicit Executor(ExecutorOptions options);
  // The commands this turn started keep their proxies, but nobody is asked for them any more.
  ~Executor();
  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept = default;

  // The result text of one call; never fails.
  std::string Execute(const Context& ctx, const model::ToolCall& call);

  // The goal manager the tools report to; null when there is none.
  goal::Manager* goals() const { return goals_; }
  // The root of the workspace this turn works in.
  const std::string& workspace_root() const { return policy_.WorkspaceRoot; }
  // The MCP servers whose tools this turn offers; null when there are none.
  mcp::Hub* mcp() const { return mcp_; }

  // Before a turn: when the workspace's Python tools carry no answer as they stand, asks the user (the approver)
  // whether to run them and remembers the answer. Without an approver nothing is asked and they stay off.
  platform::Status ConfirmWorkspaceTools(const Context& ctx);

 private:
  // The canonical allowed path, asking for a "filesystem access" approval when it lies outside the roots.
  Result<std::string> ResolvePath(const Context& ctx, std::string_view path, bool write);
  // Whether approval requests for this command go to the automatic reviewer.
  bool AutomaticReviewFor(std::string_view command) const;
  // The network permission of a command text that names targets: remembered rules, then the policy, asking for a
  // "network access" approval when it says "approve". An error when refused; true when a rule or an approval
  // let the network in, false when the policy allows it without a decision.
  Result<bool> NetworkDecision(const Context& ctx, const std::string& cmd, const std::string& workdir);

  // The remembered network rules that hold here: the global list, then the workspace profile's.
  std::vector<model::NetworkApprovalRule> NetworkRules() const;
  bool HasDenyRule() const;

  // The network gate of a confined command: the rules, the policy and this turn's approver decide its connections.
  std::shared_ptr<NetworkGate> MakeGate(const std::string& cmd, const std::string& workdir,
                                        std::vector<security::NetworkTarget> approved);
  // Sends a command's connections through a proxy whose gate decides each as for a command named what run in
  // workdir, approved let through; env gets the proxy announced.
  Result<process::ConnectDecider> ProxyFor(const std::string& what, const std::string& workdir,
                                           std::vector<security::NetworkTarget> approved, std::vector<std::string>& env);
  // Confines a tool's child (a workspace Python tool, the AWS command-line interface) as a shell command of this
  // turn is confined: where the network needs a decision, its way out is a proxy (ProxyFor).
  platform::Status ConfineTool(process::SpawnOptions& o, const std::string& what,
                               std::vector<security::NetworkTarget> approved = {});
  // This program's executable: the one given in the options, else the running one.
  Result<std::string> Program() const;

  Result<std::string> ExecCommand(const Context& ctx, const Json& args);
  Result<std::string> WriteStdin(const Context& ctx, const Json& args);
  Result<std::string> ReadFile(const Context& ctx, const Json& args);
  Result<std::string> WriteFile(const Context& ctx, const Json& args);
  Result<std::string> Replace(const Context& ctx, const Json& args);
  Result<std::string> List(const Context& ctx, const Json& args);
  Result<std::string> GoalTool(std::string_view name, const Json& args);
  Result<std::string> Python(const Context& ctx, std::string_view name, const Json& args);
  Result<std::string> AWSTool(const Context& ctx, const Json& args);
  // A tool of an MCP server: one not marked read-only needs the user's (or the reviewer's) approval first.
  Result<std::string> McpTool(const Context& ctx, const mcp::ToolRef& tool, const Json& args);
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
                                     bool combined, size_t limit);

  goal::Manager* goals_;
  model::Config* config_;
  security::Policy policy_;
  model::CollaborationMode mode_;
  process::Manager* processes_;
  Approver approve_;
  Approver auto_review_;
  std::string program_;
  mcp::Hub* mcp_;
  // Questions to the user or the reviewer come one at a time, from the turn and from its commands' proxies alike.
  std::shared_ptr<std::timed_mutex> approval_mu_;
  std::vector<std::shared_ptr<NetworkGate>> gates_;
};

}  // namespace skarnolith::tools
