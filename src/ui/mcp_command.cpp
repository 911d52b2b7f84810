// "/mcp": what the configured MCP servers are doing and which tools the model is offered from them.
#include "platform/strings.h"
#include "ui/slash_commands.h"

namespace skarnolith::ui {

SlashNote McpServers(const mcp::Hub* servers) {
  if (servers == nullptr || servers->Empty()) {
    return {model::EntryKind::Info, "No MCP servers are configured. Add [mcp_servers.NAME] with a command to config.toml."};
  }
  std::string text = "MCP servers:";
  for (const auto& s : servers->Servers()) {
    text += fmt::format("\n{}  {}", s.Name, s.State);
    if (!s.Detail.empty()) text += "  " + s.Detail;
    for (const auto& [offered, tool] : s.Tools) {
      text += "\n  " + offered + (tool.ReadOnly ? "  (read-only)" : "");
    }
  }
  return {model::EntryKind::Info, text};
}

}  // namespace skarnolith::ui
