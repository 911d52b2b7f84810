/*
 * Judges shell command texts by their words, without running them. PlanMutationReason walks the
 * simple commands that ForEachCommand finds and asks segmentReason about each, while
 * ApprovalPrefix and CommandRuleMatches look at the normalised first segment alone. Those two
 * share that normalisation, so a prefix made by one can be compared word for word by the other.
 */
#include "security/command_rules.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/strings.h"
#include "security/command_tokens.h"
#include "security/text.h"

namespace skarnolith::security {

namespace {

constexpr std::array<std::string_view, 8> kFileCommands = {"cp",    "mv",      "rm",      "tee",
                                                           "mkdir", "install", "truncate", "touch"};

constexpr std::array<std::string_view, 15> kGitMutations = {
    "add",  "am",   "apply",  "checkout", "cherry-pick", "clean",   "commit", "merge",
    "mv",   "pull", "push",   "rebase",   "reset",       "restore", "rm"};

bool anyToken(const TokenList& tokens, auto pred) { return std::any_of(tokens.begin(), tokens.end(), pred); }

// The reason one simple command gives, judged by its raw first word; empty when it gives none.
std::string segmentReason(const TokenList& seg) {
  const std::string& first = seg.front();
  if (OneOf(kFileCommands, first)) return fmt::format("`{}` commonly changes files", first);
  if (first == "git") {
    if (seg.size() > 1 && OneOf(kGitMutations, seg[1])) return "git " + seg[1] + " changes repository state";
    return {};
  }
  if (first == "sed") {
    // A prefix test, since sed accepts a backup suffix joined to the flag, as in `-i.bak`.
    if (anyToken(seg, [](const std::string& t) { return t.starts_with("-i"); })) return "sed -i rewrites files";
    return {};
  }
  if (first == "eslint") {
    if (anyToken(seg, [](const std::string& t) { return t == "--fix"; })) return "eslint --fix rewrites files";
    return {};
  }
  if (first == "prettier") {
    if (anyToken(seg, [](const std::string& t) { return t == "--write" || t == "-w"; })) {
      return "prettier --write rewrites files";
    }
  }
  return {};
}

}  // namespace

std::string PlanMutationReason(std::string_view command) {
  std::string_view trimmed = platform::TrimSpace(command);
  if (trimmed.find(" > ") != std::string_view::npos || trimmed.find(" >> ") != std::string_view::npos ||
      trimmed.ends_with(">")) {
    return "shell redirection can write files";
  }
  if (command.find("apply_patch") != std::string_view::npos) return "applying patches edits files";
  std::string reason;
  // The callback returns true while no reason is found, so the walk stops at the first one: in `ls
  // && rm x`, ls leaves the reason empty and rm fills it.
  ForEachCommand(command, [&](TokenList& seg) {
    reason = segmentReason(seg);
    return reason.empty();
  });
  return reason;
}

std::vector<std::string> ApprovalPrefix(std::string_view command) {
  TokenList tokens = NormalizedFirstSegment(command);
  if (tokens.empty()) return {};
  std::string_view name = CommandName(tokens[0]);
  // The path is ignored for this test but kept in the result: `/usr/bin/git push origin` gives
  // {"/usr/bin/git", "push"}.
  if ((name == "git" || name == "go") && tokens.size() > 1) return {tokens[0], tokens[1]};
  return {tokens[0]};
}

bool CommandRuleMatches(const model::CommandApprovalRule& rule, std::string_view command) {
  TokenList tokens = NormalizedFirstSegment(command);
  // std::equal below reads as many tokens as the prefix has words, so a shorter command must be
  // turned away first.
  if (tokens.size() < rule.Prefix.size()) return false;
  return std::equal(rule.Prefix.begin(), rule.Prefix.end(), tokens.begin());
}

}  // namespace skarnolith::security
