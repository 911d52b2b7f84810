// Calls of MCP server tools. A server marks the tools that only read; every other tool may change anything the
// server reaches, so it runs only once the user (or, in automatic arbitrage, the reviewer) allowed it, this time or
// for good in this workspace.
#include "config/config.h"
#include "tools/executor.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

// How much of the arguments the approval shows; the rest is cut.
constexpr size_t kShownArguments = 2000;

std::string remembered(const mcp::ToolRef& tool) { return tool.Server + "/" + tool.Tool; }

}  // namespace

Result<std::string> Executor::McpTool(const Context& ctx, const mcp::ToolRef& tool, const Json& args) {
  const model::ProjectTrustProfile* profile = FindProfile();
  bool allowed = tool.ReadOnly || policy_.PermissionMode == security::PermissionMode::Yolo ||
                 (profile != nullptr && std::count(profile->McpAllowedTools.begin(), profile->McpAllowedTools.end(),
                                                   remembered(tool)) > 0);
  if (!allowed) {
    const Approver& approver = AutomaticReviewFor("") ? auto_review_ : approve_;
    if (!approver) {
      return Fail(Error(fmt::format("MCP tool {} of server `{}` requires approval", tool.Tool, tool.Server),
                        &security::kRefused));
    }
    ApprovalRequest req;
    req.Kind = kKindMcpTool;
    std::string shown = platform::WriteJSON(args);
    if (shown.size() > kShownArguments) shown = shown.substr(0, kShownArguments) + "…";
    req.Command = tool.Server + " " + tool.Tool + " " + shown;
    req.Workdir = policy_.WorkspaceRoot;
    req.Reason = "the MCP server does not mark this tool read-only";
    auto decision = approver(ctx, req);
    if (!decision) return Fail(decision.error());
    if (*decision == ApprovalDecision::DenyOnce || *decision == ApprovalDecision::DenyAlways) {
      return Fail(Error(
          "MCP tool call denied by local approval policy. Do not retry equivalent calls unless the user explicitly "
          "asks.",
          &security::kRefused));
    }
    if (*decision == ApprovalDecision::AllowAlways && config_ != nullptr) {
      Profile().McpAllowedTools.push_back(remembered(tool));
      if (auto st = config::Save(*config_); !st) return Fail(st.error());
    }
  }
  auto result = mcp_->Call(ctx, tool, args);
  if (!result) return Fail(result.error());
  return mcp::ToolAnswer(*result);
}

}  // namespace skarnolith::tools
