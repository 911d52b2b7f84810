// Any command text goes through the tokenizer, the Plan-mode, prefix and rule questions and the network questions
// without a crash, and their answers keep the properties the tool executor relies on.
#include <cstdlib>
#include <string_view>

#include "security/command_rules.h"
#include "security/command_tokens.h"
#include "security/network_rules.h"
#include "security/network_targets.h"

namespace {

using namespace skarnolith;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSeparator(const std::string& t) { return t == ";" || t == "&&" || t == "||" || t == "|"; }

bool HasUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const std::string& t : security::Tokens(text)) Check(!t.empty());
  for (const auto& seg : security::Segments(text)) {
    Check(!seg.empty());
    for (const std::string& t : seg) Check(!IsSeparator(t));
    auto norm = security::Normalized(seg);
    if (!norm.empty()) Check(!security::IsAssignment(norm.front()));
  }

  (void)security::PlanMutationReason(text);
  auto prefix = security::ApprovalPrefix(text);
  Check(prefix.size() <= 2);
  // The suggested prefix, taken as a rule, matches the command it came from.
  Check(security::CommandRuleMatches({prefix, std::nullopt}, text));

  auto targets = security::NetworkTargets(text);
  for (const auto& t : targets) {
    Check(!t.Protocol.empty() && !t.Host.empty());
    Check(!HasUpper(t.Protocol) && !HasUpper(t.Host));
    Check(security::RuleMatches({"Allow", t.Protocol, t.Host}, t));
  }
  bool network = security::RequestsNetwork(text);
  Check(targets.empty() || network);

  if (auto rule = security::ParseNetworkRule(text)) {
    Check(!rule->Protocol.empty() && !rule->Host.empty());
    Check(!HasUpper(rule->Protocol) && !HasUpper(rule->Host));
  }
  return 0;
}
