/*
 * Ties the user's answer about a workspace's Python tools to the exact files it was given for.
 * ListWorkspaceTools hashes names and contents into a digest, RememberWorkspaceToolTrust stores
 * the answer with that digest, and WorkspaceToolTrust accepts it only while the digest is
 * unchanged. Adding, renaming or editing a tool file therefore opens the question again.
 */
#include "tools/workspace_trust.h"

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "tools/python_tools.h"

namespace skarnolith::tools {

namespace {

// These words are part of the stored answers: changing them would leave every saved answer
// unrecognised.
constexpr std::string_view kTrusted = "trusted ";
constexpr std::string_view kDeclined = "declined ";

ToolTrust answerFor(std::string_view answer, const std::string& digest) {
  if (answer.starts_with(kTrusted) && answer.substr(kTrusted.size()) == digest) return ToolTrust::Trusted;
  if (answer.starts_with(kDeclined) && answer.substr(kDeclined.size()) == digest) return ToolTrust::Declined;
  return ToolTrust::Unanswered;
}

}  // namespace

WorkspaceTools ListWorkspaceTools(const std::string& root) {
  WorkspaceTools out;
  auto files = PythonToolFiles(root);
  // A directory that cannot be listed offers no tools either: discovery fails on it.
  if (!files || files->empty()) return out;
  out.Files = std::move(*files);
  platform::Sha256Hasher hasher;
  for (const std::string& path : out.Files) {
    std::string name = platform::BaseName(path);
    hasher.Update(name);
    // The length is given because a string_view made from the literal alone would stop at the zero
    // byte and be empty.
    hasher.Update(std::string_view("\0", 1));
    auto content = platform::ReadFile(path);
    // An unreadable file hashes as such, and differently from any content once it becomes readable.
    hasher.Update(content ? "r" + std::to_string(content->size()) + ":" : std::string("unreadable:"));
    if (content) hasher.Update(*content);
    hasher.Update(std::string_view("\0", 1));
  }
  out.Digest = platform::HexEncode(hasher.Final());
  return out;
}

ToolTrust WorkspaceToolTrust(const model::Config& cfg, const std::string& root, const WorkspaceTools& tools) {
  if (tools.Files.empty()) return ToolTrust::NoTools;
  if (cfg.TrustWorkspaceTools) return ToolTrust::Trusted;
  if (auto it = cfg.SessionToolTrust.find(root); it != cfg.SessionToolTrust.end()) {
    // A session answer for other contents does not end the search; the profile may hold one that
    // fits.
    if (ToolTrust t = answerFor(it->second, tools.Digest); t != ToolTrust::Unanswered) return t;
  }
  if (auto it = cfg.ProjectProfiles.find(root); it != cfg.ProjectProfiles.end() && it->second.PythonTools) {
    return answerFor(*it->second.PythonTools, tools.Digest);
  }
  return ToolTrust::Unanswered;
}

bool WorkspaceToolsTrusted(const model::Config* cfg, const std::string& root) {
  if (cfg == nullptr) return false;
  if (cfg->TrustWorkspaceTools) return true;
  // The files are read and hashed anew on each call, so a tool edited since the answer is noticed
  // before Executor::Python runs discovery.
  return WorkspaceToolTrust(*cfg, root, ListWorkspaceTools(root)) == ToolTrust::Trusted;
}

std::string WorkspaceToolsQuestion(const std::string& root, const WorkspaceTools& tools) {
  std::string out = "This workspace provides " + std::to_string(tools.Files.size()) + " Python tool" +
                    (tools.Files.size() == 1 ? "" : "s") + ": run them?";
  for (const std::string& f : tools.Files) {
    // With root "/w", "/w/tools/a.py" is shown as "tools/a.py".
    out += "\n" + (f.starts_with(root + "/") ? f.substr(root.size() + 1) : f);
  }
  return out;
}

bool RememberWorkspaceToolTrust(model::Config& cfg, const std::string& root, const WorkspaceTools& tools,
                                ApprovalDecision decision) {
  // Any decision not named here counts as declined.
  bool allow = decision == ApprovalDecision::AllowOnce || decision == ApprovalDecision::AllowAlways ||
               decision == ApprovalDecision::AllowDomain;
  std::string answer = std::string(allow ? kTrusted : kDeclined) + tools.Digest;
  if (decision == ApprovalDecision::AllowAlways || decision == ApprovalDecision::DenyAlways) {
    // The session answer is looked up first, so an old one left here could hide the lasting
    // answer.
    cfg.SessionToolTrust.erase(root);
    cfg.ProjectProfiles[root].PythonTools = answer;
    // Tells the caller that the profile changed; nothing is saved here.
    return true;
  }
  cfg.SessionToolTrust[root] = answer;
  return false;
}

}  // namespace skarnolith::tools
