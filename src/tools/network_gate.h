// The decision on each connection a confined command opens through the network proxy: remembered rules first,
// then the network policy, asking the user or the automatic reviewer when it says "approve".
//
// A gate belongs to one command and lives as long as its session. The executor of the turn that started it
// attaches whoever is asked and where answers are remembered, and detaches them when the turn ends: later
// connections of a session that outlives its turn are decided by the rules and the answers already given, and
// refused when a question would be needed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/config.h"
#include "platform/context.h"
#include "process/network_proxy.h"
#include "security/network_rules.h"
#include "tools/approval.h"

namespace skarnolith::tools {

class NetworkGate {
 public:
  struct Options {
    std::string Command;  // the command text, shown with each question
    std::string Workdir;
    std::string NetworkPolicy;  // "approve": ask; "allow": let through what no rule refuses; anything else: refuse
    std::vector<model::NetworkApprovalRule> Rules;      // the remembered rules when the command starts
    std::vector<security::NetworkTarget> Approved;       // targets approved together with the command itself
    security::HostResolver Resolve = security::ResolveHostAddresses;  // for Deny rules that name hosts
  };
  // Remembers an "always" answer for the targets (action "Allow" or "Deny", as a wildcard for a domain answer).
  using Remember = std::function<platform::Status(const std::vector<security::NetworkTarget>&, std::string_view action,
                                                  bool wildcard)>;

  explicit NetworkGate(Options options);

  void Attach(Approver ask, Remember remember);
  // Takes the approver and the remembering away, ending a question under way, and waits until none runs.
  void Detach();

  // Allows the connection, or refuses it with the reason the command is told.
  platform::Status Decide(const platform::Context& ctx, const process::ConnectRequest& req);

 private:
  // The answer the rules and earlier answers give: allowed, refused (with the reason), or none.
  std::optional<platform::Status> Known(const process::ConnectRequest& req);
  platform::Status Ask(const platform::Context& ctx, const process::ConnectRequest& req);

  const Options opts_;
  std::mutex mu_;                // guards everything below
  std::condition_variable idle_;  // signalled when a question ends
  std::vector<model::NetworkApprovalRule> rules_;  // opts_.Rules and the rules answers added since
  std::map<std::string, bool> answered_;           // "protocol://host" answered once
  std::map<std::string, std::vector<std::string>> resolved_;
  Approver ask_;
  Remember remember_;
  platform::Context attached_ = platform::Context::WithCancel(platform::Context::Background());
  int asking_ = 0;
  std::timed_mutex one_question_;  // one question at a time, so an answer serves the connections that wait
};

}  // namespace skarnolith::tools
