/*
 * Runs one tool call at a time from name and arguments to the text the model reads. Execute checks
 * the goal state, the context and Plan mode, dispatches by name, then redacts and bounds the
 * result or the failure. ResolvePath and the network code ask an approver when the policy leaves a
 * question open, and their answers change shared state: policy_ for this executor, config_ when
 * the answer is to be remembered. ConfirmWorkspaceTools is a separate step for the caller, as
 * Execute does not invoke it.
 */
#include "tools/executor.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "config/config.h"
#include "platform/strings.h"
#include "model/text_bounds.h"
#include "security/command_rules.h"
#include "security/network_rules.h"
#include "security/paths.h"
#include "tools/args.h"
#include "tools/workspace_trust.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Values this short could stand for ordinary text; every real credential secret is much longer.
constexpr size_t kMinSecretSize = 8;

// Every occurrence of the credential secrets the child processes can see (configured or inherited) replaced, so a
// command that prints its environment cannot hand them to the model or the session file.
std::string redactSecrets(std::string text, const model::Config* cfg) {
  // Configured and inherited values are both collected, since they may differ and either can
  // appear in output.
  std::vector<std::string> secrets;
  if (cfg != nullptr) {
    for (const auto& v : {cfg->AWSSecretAccessKey, cfg->AWSSessionToken}) {
      if (v) secrets.push_back(*v);
    }
  }
  for (const char* name : {"AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN"}) {
    if (const char* v = std::getenv(name)) secrets.emplace_back(v);
  }
  for (const auto& secret : secrets) {
    // This also drops empty values, which find would match at every position.
    if (secret.size() < kMinSecretSize) continue;
    // The search resumes behind the inserted marker, so replaced text is not scanned again.
    for (size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += kRedacted.size()) {
      text.replace(at, secret.size(), kRedacted);
    }
  }
  return text;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The approver asking one question at a time under mu, and giving up when the context ends while it waits.
Approver oneAtATime(Approver ask, const std::shared_ptr<std::timed_mutex>& mu) {
  // An empty approver must stay empty, because callers test it to learn whether anyone can be
  // asked.
  if (!ask) return ask;
  return [ask = std::move(ask), mu](const Context& ctx, const ApprovalRequest& req) -> Result<ApprovalDecision> {
    std::unique_lock lock(*mu, std::defer_lock);
    // Waiting in steps of 50 ms lets a cancelled context end the wait. The lock is then held while
    // the question is open, so an approver must not ask through the same executor again: it would
    // wait for its own lock.
    while (!lock.try_lock_for(std::chrono::milliseconds(50))) {
      if (auto e = ctx.Err()) return Fail(*e);
    }
    return ask(ctx, req);
  };
}

}  // namespace

Executor::Executor(ExecutorOptions options)
    : goals_(options.Goals),
      config_(options.Config),
      policy_(std::move(options.Policy)),
      mode_(std::move(options.Mode)),
      processes_(options.Processes),
      program_(std::move(options.Program)),
      mcp_(options.Mcp),
      approval_mu_(std::make_shared<std::timed_mutex>()) {
  // Both wrappers share one mutex, so an automatic review and a user's question do not overlap. It
  // is held by shared pointer because gates receive copies of these approvers and may outlive the
  // executor.
  approve_ = oneAtATime(std::move(options.Approve), approval_mu_);
  auto_review_ = oneAtATime(std::move(options.AutoReview), approval_mu_);
}

// The gates' callbacks point to this object, and running sessions may still hold the gates, so
// they are detached before it goes away.
Executor::~Executor() {
  for (auto& gate : gates_) gate->Detach();
}

Result<std::string> Executor::Program() const {
  if (!program_.empty()) return program_;
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno("readlink /proc/self/exe"));
  // readlink cuts a long path silently, so a completely filled buffer is taken as too long: 4095
  // bytes pass, 4096 do not.
  if (static_cast<size_t>(n) == sizeof buf) return Fail(Error("readlink /proc/self/exe: path too long"));
  return std::string(buf, static_cast<size_t>(n));
}

// Errors come back as text as well, so the caller has a single kind of answer to pass to the
// model.
std::string Executor::Execute(const Context& ctx, const model::ToolCall& call) {
  if (goals_ != nullptr) {
    if (auto st = goals_->Err(); !st) return fail(st.error().message());
  }
  if (auto e = ctx.Err()) return fail(e->message());
  // Arguments that are not an object count as none. "reason" is narration and is removed from this
  // copy, so it does not reach a tool; call.Arguments keeps it.
  Json args = call.Arguments.is_object() ? call.Arguments : Json::object();
  args.erase("reason");

  const std::string& name = call.Name;
  std::optional<mcp::ToolRef> mcpTool;
  // Looked up before the Plan mode checks, which need the tool's ReadOnly flag. A prefixed name
  // the hub does not find falls through to Python below.
  if (mcp_ != nullptr && name.starts_with("mcp__")) mcpTool = mcp_->Find(ctx, name);
  if (model::IsPlan(mode_)) {
    if (mcpTool && !mcpTool->ReadOnly) {
      return fail("Plan mode permits only MCP tools their server marks read-only. Switch to /code before using " +
                  name + ".");
    }
    if (name == "write_file" || name == "replace_in_file") {
      return fail("Plan mode permits non-mutating exploration only. Switch to /code before editing files.");
    }
    if (name == "exec_command") {
      // Judges the command's text for an early, explained refusal. A command that gets past it is
      // still started under the read-only confinement of ExecCommand.
      std::string reason = security::PlanMutationReason(StringArg(args, "cmd").value_or(""));
      if (!reason.empty()) {
        return fail("Plan mode blocked this shell command because it appears mutating: " + reason +
                    ". Switch to /code before carrying out implementation work.");
      }
    }
  }

  // Built-in names are tested first, so a workspace Python tool of the same name cannot take their
  // place. Whatever is left over goes to Python.
  Result<std::string> out = [&]() -> Result<std::string> {
    if (name == "exec_command") return ExecCommand(ctx, args);
    if (name == "write_stdin") return WriteStdin(ctx, args);
    if (name == "read_file") return ReadFile(ctx, args);
    if (name == "write_file") return WriteFile(ctx, args);
    if (name == "replace_in_file") return Replace(ctx, args);
    if (name == "list_files") return List(ctx, args);
    if (name == "aws_cli") return AWSCLI(ctx, args);
    if (name == "aws_tool") return AWSTool(ctx, args);
    if (name == "get_goal" || name == "create_goal" || name == "update_goal") return GoalTool(name, args);
    if (mcpTool) return McpTool(ctx, *mcpTool, args);
    return Python(ctx, name, args);
  }();
  if (!out) {
    // Redaction comes before bounding: a secret cut in two by the bound would no longer match and
    // part of it would remain.
    return model::BoundToolOutput(redactSecrets(ToolFailure(name, call.Arguments, out.error()), config_));
  }
  if (goals_ != nullptr) goals_->RecordToolOutcome(true, false);
  return model::BoundToolOutput(redactSecrets(std::move(*out), config_));
}

// Tells which approver to use, not whether it exists, so callers must still test the chosen one.
// The reviewer setting is trimmed and lowered first, so " Auto-Review " matches "auto-review".
bool Executor::AutomaticReviewFor(std::string_view command) const {
  if (policy_.PermissionMode == security::PermissionMode::AutomaticArbitrage) return true;
  if (config_ == nullptr) return false;
  std::string reviewer = platform::AsciiLower(platform::TrimSpace(config_->ApprovalsReviewer.value_or("")));
  for (const char* v : {"auto", "automatic", "auto-review", "auto_review", "automatic-arbitrage", "automatic_arbitrage"}) {
    if (reviewer == v) return true;
  }
  for (const auto& rule : config_->CommandApprovalRules) {
    if (rule.Effect == "auto_review" && security::CommandRuleMatches(rule, command)) return true;
  }
  return false;
}

// Looks the workspace up without adding an entry, unlike Profile, which creates a missing one and
// needs a non-null config_.
const model::ProjectTrustProfile* Executor::FindProfile() const {
  if (config_ == nullptr) return nullptr;
  auto it = config_->ProjectProfiles.find(policy_.WorkspaceRoot);
  return it == config_->ProjectProfiles.end() ? nullptr : &it->second;
}

model::ProjectTrustProfile& Executor::Profile() { return config_->ProjectProfiles[policy_.WorkspaceRoot]; }

Result<std::string> Executor::ResolvePath(const Context& ctx, std::string_view path, bool write) {
  // No file can be named by a longer path; resolving one would only cost time.
  if (path.size() >= PATH_MAX) return Fail(Error::Sys(ENAMETOOLONG, fmt::format("path of {} bytes", path.size())));
  auto candidate = security::ResolveCandidate(path, policy_);
  if (!candidate) return candidate;
  auto allowed = security::EnsureAllowed(*candidate, write, policy_);
  if (allowed) return allowed;
  // Only a path outside the roots can be put to an approver; other refusals are final.
  if (!allowed.error().Is(security::kOutsideRoots)) return allowed;
  if (!approve_ && !auto_review_) return allowed;
  const Approver& approver = AutomaticReviewFor("") ? auto_review_ : approve_;
  if (!approver) return allowed;

  ApprovalRequest req;
  req.Kind = kKindFilesystem;
  req.Command = *candidate;
  req.Workdir = policy_.WorkspaceRoot;
  req.Reason = write ? "write path is outside configured writable roots" : "read path is outside configured read roots";
  req.SuggestedRoot = *candidate;
  req.Write = write;
  auto decision = approver(ctx, req);
  if (!decision) return Fail(decision.error());
  if (*decision == ApprovalDecision::DenyOnce || *decision == ApprovalDecision::DenyAlways) {
    return Fail(Error("filesystem access denied once by local approval policy", &security::kRefused));
  }
  // The grant lasts as long as this executor, and permission to write brings permission to read.
  // AllowAlways also stores the path in the workspace profile.
  if (write) policy_.WritableRoots.push_back(*candidate);
  policy_.ReadRoots.push_back(*candidate);
  if (*decision == ApprovalDecision::AllowAlways && config_ != nullptr) {
    auto& roots = write ? Profile().WritableRoots : Profile().ReadRoots;
    if (!Contains(roots, *candidate)) roots.push_back(*candidate);
    if (auto st = config::Save(*config_); !st) return Fail(st.error());
  }
  // The widened policy is checked again instead of returning the candidate directly, so an
  // approved path goes through the same test as any other.
  return security::EnsureAllowed(*candidate, write, policy_);
}

// Needs a non-null config_, which callers check first. Rules already present are not added again,
// and the configuration is saved once after all targets.
platform::Status Executor::RememberNetwork(const std::vector<security::NetworkTarget>& targets,
                                           std::string_view action, bool wildcard) {
  model::ProjectTrustProfile& p = Profile();
  for (const auto& t : targets) {
    std::string host = wildcard ? security::DomainRuleHost(t.Host) : t.Host;
    model::NetworkApprovalRule rule{std::string(action), t.Protocol, host};
    if (!std::count(config_->NetworkApprovalRules.begin(), config_->NetworkApprovalRules.end(), rule)) {
      config_->NetworkApprovalRules.push_back(rule);
    }
    if (!std::count(p.NetworkApprovalRules.begin(), p.NetworkApprovalRules.end(), rule)) {
      p.NetworkApprovalRules.push_back(rule);
    }
  }
  return config::Save(*config_);
}

platform::Status Executor::ConfirmWorkspaceTools(const Context& ctx) {
  if (config_ == nullptr || !approve_) return {};
  WorkspaceTools tools = ListWorkspaceTools(policy_.WorkspaceRoot);
  // Asks only while no answer is on record for these tools, so a settled question is not repeated.
  if (WorkspaceToolTrust(*config_, policy_.WorkspaceRoot, tools) != ToolTrust::Unanswered) return {};
  ApprovalRequest req;
  req.Kind = kKindWorkspaceTools;
  req.Command = WorkspaceToolsQuestion(policy_.WorkspaceRoot, tools);
  req.Workdir = policy_.WorkspaceRoot;
  req.Reason = "workspace tools are code from this checkout; they run only when trusted";
  // Goes to approve_ whatever AutomaticReviewFor would say: trust in workspace code is not left to
  // automatic review.
  auto decision = approve_(ctx, req);
  if (!decision) return Fail(decision.error());
  // The answer is recorded for the listing that was shown in the question, not for a fresh one
  // that might differ by now.
  if (RememberWorkspaceToolTrust(*config_, policy_.WorkspaceRoot, tools, *decision)) return config::Save(*config_);
  return {};
}

}  // namespace skarnolith::tools
