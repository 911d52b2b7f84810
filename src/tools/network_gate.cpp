/*
 * Settles a connection in two steps: Known looks through the rules and answers already held, and
 * Ask puts a question to the attached approver only when Known returns nothing. An answer goes
 * back into rules_ or answered_, so a later Known for the same host finds it. mu_ guards this
 * state but is released while the approver runs, whereas one_question_ stays locked. asking_ and
 * idle_ let Detach wait until that approver has returned.
 */
#include "tools/network_gate.h"

#include <chrono>

#include "security/command_rules.h"
#include "security/network_targets.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;
using platform::Status;

namespace {

// The port is not part of the key: an answer given for port 443 also serves port 8443 of the same
// protocol and host.
std::string answerKey(const process::ConnectRequest& req) {
  return req.Protocol + "://" + security::MatchingHost(req.Host);
}

// The host asked for and every address it resolved to.
std::vector<std::string> namesOf(const process::ConnectRequest& req) {
  std::vector<std::string> names = {req.Host};
  names.insert(names.end(), req.Addresses.begin(), req.Addresses.end());
  return names;
}

}  // namespace

// opts_ is declared before rules_, so it is already filled when rules_ copies from it.
NetworkGate::NetworkGate(Options options) : opts_(std::move(options)), rules_(opts_.Rules) {}

void NetworkGate::Attach(Approver ask, Remember remember) {
  std::lock_guard lock(mu_);
  ask_ = std::move(ask);
  remember_ = std::move(remember);
}

void NetworkGate::Detach() {
  std::unique_lock lock(mu_);
  // Ask tests ask_ under the same lock, so no new question can start once it is cleared.
  ask_ = nullptr;
  remember_ = nullptr;
  attached_.Cancel();
  // The wait releases mu_, which Ask needs to lower asking_. Calling Detach from inside the
  // approver would therefore wait forever.
  idle_.wait(lock, [this] { return asking_ == 0; });
}

std::optional<Status> NetworkGate::Known(const process::ConnectRequest& req) {
  std::lock_guard lock(mu_);
  const auto names = namesOf(req);
  security::HostResolver resolve = [this](std::string_view host) {
    auto [it, fresh] = resolved_.try_emplace(std::string(host));
    if (fresh) it->second = opts_.Resolve(host);
    return it->second;
  };
  // How a program asks through the proxy is its own choice, so a Deny rule holds whatever protocol it claims.
  for (const auto& rule : rules_) {
    if (rule.Action != "Deny") continue;
    for (const auto& name : names) {
      if (security::RuleMatchesByAddress(rule, {rule.Protocol, name}, resolve)) {
        return Fail(platform::Errorf("network access denied by remembered local policy for {}://{}", req.Protocol,
                                     req.Host));
      }
    }
  }
  // One-time answers come after the Deny rules and before the Allow rules, so a host denied once
  // stays refused even if a later domain answer adds an Allow rule that covers it.
  if (auto it = answered_.find(answerKey(req)); it != answered_.end()) {
    if (it->second) return Status{};
    return Fail(platform::Errorf("network access to {}://{} denied once by local approval policy", req.Protocol,
                                 req.Host));
  }
  auto allowed = [&](const model::NetworkApprovalRule& rule) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return security::RuleMatches(rule, {req.Protocol, name}); });
  };
  for (const auto& rule : rules_) {
    if (rule.Action == "Allow" && allowed(rule)) return Status{};
  }
  for (const auto& t : opts_.Approved) {
    if (allowed({"Allow", t.Protocol, t.Host})) return Status{};
  }
  if (opts_.NetworkPolicy == "allow") return Status{};
  if (opts_.NetworkPolicy != "approve") return Fail(Error("network access denied by local policy"));
  return std::nullopt;
}

Status NetworkGate::Decide(const platform::Context& ctx, const process::ConnectRequest& req) {
  if (auto known = Known(req)) return *known;
  return Ask(ctx, req);
}

Status NetworkGate::Ask(const platform::Context& ctx, const process::ConnectRequest& req) {
  // Connections to one host often come together: the first asks, the others wait for its answer.
  std::unique_lock question(one_question_, std::defer_lock);
  // Waiting in slices of 50 ms lets a cancelled connection give up; a plain lock would hold it
  // until the question ahead is answered.
  while (!question.try_lock_for(std::chrono::milliseconds(50))) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  // The question just finished may have settled this host, so three connections waiting on one
  // host lead to a single question.
  if (auto known = Known(req)) return *known;

  Approver ask;
  platform::Context asking = platform::Context::WithCancel(platform::Context::Background());
  {
    std::lock_guard lock(mu_);
    if (!ask_) return Fail(Error("network access requires approval"));
    ask = ask_;
    asking = platform::Context::WithCancel(attached_);
    // Counted under the lock that also covers the ask_ test: Detach either sees this question or
    // prevents it.
    ++asking_;
  }
  // asking descends from attached_, and this link adds ctx, so the question ends with the turn or
  // with the connection, whichever goes first.
  auto registration = ctx.OnDone([asking] { asking.Cancel(); });
  ApprovalRequest r;
  r.Kind = kKindNetwork;
  r.Command = opts_.Command;
  r.Workdir = opts_.Workdir;
  r.Reason = fmt::format("network access requires approval: the command connects to {}://{}:{}", req.Protocol,
                         req.Host, req.Port);
  r.SuggestedPrefix = security::ApprovalPrefix(opts_.Command);
  r.NetworkTargets = {{req.Protocol, security::NormalizeHost(req.Host)}};
  auto decision = ask(asking, r);

  std::lock_guard lock(mu_);
  // Lowered before the error check so that a failed question wakes Detach too. mu_ stays held to
  // the end, so Detach goes on only after the answer is recorded, and remember_ must not call back
  // into the gate.
  --asking_;
  idle_.notify_all();
  if (!decision) return Fail(decision.error());
  const std::string key = answerKey(req);
  auto remember = [&](std::string_view action, bool wildcard) -> Status {
    for (const auto& t : r.NetworkTargets) {
      rules_.push_back({std::string(action), t.Protocol, wildcard ? security::DomainRuleHost(t.Host) : t.Host});
    }
    // After Detach remember_ is empty: the answer still holds for this gate but is not passed on.
    return remember_ ? remember_(r.NetworkTargets, action, wildcard) : Status{};
  };
  switch (*decision) {
    case ApprovalDecision::DenyOnce:
      answered_[key] = false;
      return Fail(platform::Errorf("network access to {}://{} denied once by local approval policy", req.Protocol,
                                   req.Host));
    case ApprovalDecision::DenyAlways:
      if (auto st = remember("Deny", false); !st) return st;
      return Fail(Error("network access denied and remembered by local approval policy"));
    case ApprovalDecision::AllowAlways:
    case ApprovalDecision::AllowDomain:
      if (auto st = remember("Allow", *decision == ApprovalDecision::AllowDomain); !st) return st;
      break;
    default:
      break;
  }
  answered_[key] = true;
  return Status{};
}

}  // namespace skarnolith::tools
