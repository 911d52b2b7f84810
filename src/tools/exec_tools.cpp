// exec_command and write_stdin: shell commands as exec sessions, with the network permission decision.
#include <sys/stat.h>

#include <csignal>

#include "tools/tool_environment.h"
#include "security/command_rules.h"
#include "security/network_rules.h"
#include "tools/args.h"
#include "tools/command_confinement.h"
#include "tools/executor.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Errorf;
using platform::Fail;

// Returns true when remembered rules cover all targets or an approver allows the command, false
// when the policy neither denies nor asks, and an error for a refusal. ExecCommand treats the
// targets as approved only on true.
Result<bool> Executor::NetworkDecision(const Context& ctx, const std::string& cmd, const std::string& workdir) {
  auto targets = security::NetworkTargets(cmd);
  std::vector<model::NetworkApprovalRule> rules = NetworkRules();
  size_t allowed = 0;
  for (const auto& t : targets) {
    // An Allow match does not end the loop over the rules, because a Deny rule further down must
    // still win.
    bool target_allowed = false;
    for (const auto& rule : rules) {
      // A Deny rule also holds for the addresses of the names it names, and for the names that lead to its address.
      if (rule.Action == "Deny" && security::RuleMatchesByAddress(rule, t, security::ResolveHostAddresses)) {
        return Fail(Error(fmt::format("network access denied by remembered local policy for {}://{}", t.Protocol, t.Host),
                          &security::kRefused));
      }
      if (rule.Action == "Allow" && security::RuleMatches(rule, t)) target_allowed = true;
    }
    if (target_allowed) ++allowed;
  }
  // With no readable target the rules cannot settle the matter, so the policy decides. With two
  // targets of which one is allowed, 1 < 2 and the policy decides as well. When all are allowed,
  // the function returns before the policy is read, so remembered rules also hold under "deny".
  bool decide = targets.empty() || allowed < targets.size();
  if (!decide) return true;
  if (policy_.NetworkPolicy == "deny") return Fail(Error("network access denied by local policy", &security::kRefused));
  if (policy_.NetworkPolicy == "approve") {
    // Either approver may be empty. An absent one means refusal here, not consent.
    const Approver& approver = AutomaticReviewFor(cmd) ? auto_review_ : approve_;
    if (!approver) return Fail(Error("network access requires approval", &security::kRefused));
    ApprovalRequest req;
    req.Kind = kKindNetwork;
    req.Command = cmd;
    req.Workdir = workdir;
    req.Reason = "network access requires approval";
    req.SuggestedPrefix = security::ApprovalPrefix(cmd);
    req.NetworkTargets = targets;
    auto decision = approver(ctx, req);
    if (!decision) return Fail(decision.error());
    switch (*decision) {
      case ApprovalDecision::DenyOnce:
        return Fail(Error(
            "shell command denied once by local approval policy. Do not retry equivalent permission requests "
            "unless the user explicitly asks.",
            &security::kRefused));
      case ApprovalDecision::DenyAlways:
        if (config_ != nullptr) {
          if (auto s = RememberNetwork(targets, "Deny", false); !s) return Fail(s.error());
        }
        return Fail(Error(
            "network access denied and remembered by local approval policy. Do not retry equivalent network "
            "requests unless the user explicitly asks",
            &security::kRefused));
      case ApprovalDecision::AllowAlways:
      case ApprovalDecision::AllowDomain:
        // AllowAlways stores the hosts as they are, and AllowDomain has RememberNetwork widen them
        // through DomainRuleHost. A rule that cannot be saved fails the call, even though the
        // answer was to allow.
        if (config_ != nullptr) {
          bool wildcard = *decision == ApprovalDecision::AllowDomain;
          if (auto s = RememberNetwork(targets, "Allow", wildcard); !s) return Fail(s.error());
        }
        break;
      // The remaining answers let this command pass without storing a rule.
      default:
        break;
    }
    return true;
  }
  return false;
}

// Returns a copy of the global rules followed by those of the workspace profile. RememberNetwork
// writes to both lists, so a rule may turn up twice.
std::vector<model::NetworkApprovalRule> Executor::NetworkRules() const {
  std::vector<model::NetworkApprovalRule> rules;
  if (config_ == nullptr) return rules;
  rules = config_->NetworkApprovalRules;
  if (const auto* p = FindProfile()) {
    rules.insert(rules.end(), p->NetworkApprovalRules.begin(), p->NetworkApprovalRules.end());
  }
  return rules;
}

bool Executor::HasDenyRule() const {
  auto rules = NetworkRules();
  return std::any_of(rules.begin(), rules.end(), [](const auto& r) { return r.Action == "Deny"; });
}

// The gate takes a copy of the rules as they stand now. Its remember callback captures this, which
// is why the gate is also kept in gates_: the destructor detaches it there. Without a
// configuration the callback stays empty.
std::shared_ptr<NetworkGate> Executor::MakeGate(const std::string& cmd, const std::string& workdir,
                                                std::vector<security::NetworkTarget> approved) {
  NetworkGate::Options o;
  o.Command = cmd;
  o.Workdir = workdir;
  o.NetworkPolicy = policy_.NetworkPolicy;
  o.Rules = NetworkRules();
  o.Approved = std::move(approved);
  auto gate = std::make_shared<NetworkGate>(std::move(o));
  NetworkGate::Remember remember;
  if (config_ != nullptr) {
    remember = [this](const std::vector<security::NetworkTarget>& targets, std::string_view action, bool wildcard) {
      return RememberNetwork(targets, action, wildcard);
    };
  }
  gate->Attach(AutomaticReviewFor(cmd) ? auto_review_ : approve_, std::move(remember));
  gates_.push_back(gate);
  return gate;
}

// Rewrites env in place, adding the proxy settings to it. The program is looked up first, so a
// failure there leaves env untouched and registers no gate. The returned decider shares ownership
// of the gate and keeps it alive.
Result<process::ConnectDecider> Executor::ProxyFor(const std::string& what, const std::string& workdir,
                                                   std::vector<security::NetworkTarget> approved,
                                                   std::vector<std::string>& env) {
  auto program = Program();
  if (!program) return Fail(program.error());
  auto gate = MakeGate(what, workdir, std::move(approved));
  env = process::WithProxyEnvironment(std::move(env), *program);
  return process::ConnectDecider(
      [gate](const Context& c, const process::ConnectRequest& req) { return gate->Decide(c, req); });
}

platform::Status Executor::ConfineTool(process::SpawnOptions& o, const std::string& what,
                                       std::vector<security::NetworkTarget> approved) {
  o.Confine = CommandConfinement(policy_, mode_);
  // Must follow the assignment above, which replaces the whole structure.
  o.Confine.ParentDeathSignal = SIGKILL;
  // Offline is set here only under the "approve" policy; otherwise the tool starts without a
  // proxy.
  if (!o.Confine.Offline) return platform::kOk;
  // The proxy settings need a concrete list to go into, so a missing environment is built from a
  // default configuration. An existing one is moved out, so after a failure the options must not
  // be used to start anything.
  std::vector<std::string> env = o.Child.Env ? std::move(*o.Child.Env) : ToolEnvironment(model::Config{});
  auto decider = ProxyFor(what, policy_.WorkspaceRoot, std::move(approved), env);
  if (!decider) return Fail(decider.error());
  o.Child.Env = std::move(env);
  o.Proxy = std::move(*decider);
  return platform::kOk;
}

// Resolves the directory, settles the network question, then hands the command to the process
// manager, whose report comes back with "workdir" added. Refusals up to that point leave the
// command unstarted.
Result<std::string> Executor::ExecCommand(const Context& ctx, const Json& args) {
  std::string cmd = StringArg(args, "cmd").value_or("");
  if (cmd.empty()) return Fail(Error("missing required string argument: cmd"));
  std::string workdir = StringArg(args, "workdir").value_or("");
  if (workdir.empty()) workdir = policy_.WorkspaceRoot;
  // The directory is checked for writing, since a command may write where it runs. One outside the
  // writable roots therefore leads to ResolvePath's question, even for a command that just reads.
  auto resolved = ResolvePath(ctx, workdir, true);
  if (!resolved) return resolved;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail(Error("working directory does not exist"));
  }

  // The analysis gives early, clear refusals and the question before the command starts; what the command then
  // reaches is decided per connection. Where the network needs a decision, the command gets a network of its own
  // whose only way out is the proxy. Where it is open, a Deny rule is kept by the analysis alone, so a command whose
  // hosts it cannot read (and a terminal session, whose later input it never sees) goes through the proxy too.
  std::vector<security::NetworkTarget> approved;
  if (security::RequestsNetwork(cmd)) {
    auto passed = NetworkDecision(ctx, cmd, *resolved);
    if (!passed) return Fail(passed.error());
    // Passed on to the gate as already approved, so the answer given above reaches the connection
    // decisions. The list stays empty when the decision was false.
    if (*passed) approved = security::NetworkTargets(cmd);
  }
  const bool tty = BoolArg(args, "tty").value_or(false);
  // Under "allow" without a Deny rule a command connects directly; with a Deny rule, a terminal
  // session goes through the proxy. Under "approve" and "deny" the proxy is always used.
  const bool proxied = policy_.NetworkPolicy != "allow" ||
                       (HasDenyRule() && (tty || security::NetworkHostsUnreadable(cmd)));

  process::ExecOptions opts;
  opts.Env = tools::ToolEnvironment(config_ != nullptr ? *config_ : model::Config{});
  opts.Command = cmd;
  opts.DisplayCommand = cmd;
  opts.Workdir = *resolved;
  opts.Shell = StringArg(args, "shell").value_or("");
  opts.Login = BoolArg(args, "login").value_or(true);
  opts.TTY = tty;
  opts.Yield = DurationMS(args, "yield_time_ms", 1000, 250, 30000);
  opts.MaxTokens = integer(args, "max_output_tokens", 10000);
  // Plan mode promises that nothing changes, whatever the command turns out to do.
  opts.Confine = CommandConfinement(policy_, mode_);
  if (proxied) {
    auto decider = ProxyFor(cmd, *resolved, std::move(approved), opts.Env);
    if (!decider) return Fail(decider.error());
    // CommandConfinement sets this only for "approve". The "deny" policy and the Deny rule case
    // need it set here, or the command could go around the proxy.
    opts.Confine.Offline = true;
    opts.Proxy = std::move(*decider);
  }
  if (processes_ == nullptr) return Fail(Error("process manager unavailable"));
  auto report = processes_->Exec(ctx, opts);
  if (!report) {
    // A failure is not recorded when the context has ended, so a cancelled command does not count
    // as a failed one. Execute itself records successes only.
    if (!ctx.Done() && goals_ != nullptr) goals_->RecordToolOutcome(false, true);
    return report;
  }
  auto parsed = platform::ParseJSON(*report);
  // A report that is not a JSON object goes back unchanged. Otherwise "workdir" is the path as
  // requested, or the workspace root, and not the resolved form.
  if (!parsed || !parsed->is_object()) return report;
  (*parsed)["workdir"] = workdir;
  return platform::WriteJSON(*parsed);
}

// A missing session_id reads as -1 and is refused with other negative values; missing chars read
// as empty. No network question is asked here: for a session started through the proxy, its gate
// decides the connections later input causes.
Result<std::string> Executor::WriteStdin(const Context& ctx, const Json& args) {
  auto session = static_cast<int32_t>(integer(args, "session_id", -1));
  if (session < 0) return Fail(Error("missing required integer argument: session_id"));
  std::string chars = StringArg(args, "chars").value_or("");
  auto yield = DurationMS(args, "yield_time_ms", 0, 250, 30000);
  int64_t bound = integer(args, "max_output_tokens", 10000);
  if (processes_ == nullptr) return Fail(Error("process manager unavailable"));
  return processes_->Write(ctx, session, chars, yield, bound, model::IsPlan(mode_));
}

}  // namespace skarnolith::tools
