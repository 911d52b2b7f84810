// The MCP servers of the configuration: started when the program starts (a command of their own over standard
// input and output, or a URL over streamable HTTP), their tools offered to the model as mcp__SERVER__TOOL, their
// calls passed on.
//
// Each enabled server starts on a thread of its own, so a slow handshake holds up nobody until its tools are
// needed. A server whose process ends is started again once, at the next use; when it ends a second time it is
// disabled, and one notice says so. A tool list the server says has changed is read again at the next use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mcp/connection.h"
#include "model/mcp_server.h"

namespace skarnolith::mcp {

inline constexpr std::chrono::seconds kDefaultStartupTimeout{30};
inline constexpr std::chrono::seconds kDefaultToolTimeout{120};

// The name a tool is offered by: "mcp__" + server + "__" + tool, each character outside [A-Za-z0-9_-] made "_".
std::string OfferedName(std::string_view server, std::string_view tool);

struct HubOptions {
  std::vector<std::string> Env;  // the environment a shell command gets; each server's own entries are added
  std::string Dir;               // the servers' working directory
  Launcher Launch;               // starts a server's process under the confinement of commands
};

struct ToolRef {
  std::string Server;
  std::string Tool;  // the name the server knows
  bool ReadOnly = false;
};

// A server as /mcp shows it.
struct ServerView {
  std::string Name;
  std::string State;   // "starting", "ready", "failed", "disabled"
  std::string Detail;  // the server's name and version, or why it is not ready
  std::vector<std::pair<std::string, ToolInfo>> Tools;  // offered name, tool
};

class Hub {
 public:
  Hub(const std::map<std::string, model::McpServerConfig>& servers, HubOptions options);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // No server is configured.
  bool Empty() const { return servers_.empty(); }
  // The tools of every ready server, servers in name order, each under its offered name; waits (within ctx) for
  // servers still starting, restarts a crashed one, and reads a changed tool list again.
  std::vector<std::pair<std::string, ToolInfo>> Tools(const Context& ctx);
  // The tool an offered name stands for, as last listed; waits (within ctx) for servers still starting.
  std::optional<ToolRef> Find(const Context& ctx, std::string_view offered);
  // The server's CallToolResult for tools/call. Errors: the server is not ready, the call failed or timed out.
  Result<Json> Call(const Context& ctx, const ToolRef& tool, const Json& arguments);
  std::vector<ServerView> Servers() const;
  // Lines for the user (a server given up on), each handed out once.
  std::vector<std::string> TakeNotices();

 private:
  struct Server;
  void start(Server& s, bool restart);
  // Starts a server's process and performs the handshake.
  Result<std::unique_ptr<Connection>> launch(const Server& s, std::chrono::milliseconds timeout);
  // Waits until the server is no longer starting, or ctx ends.
  static void waitStarted(const Context& ctx, Server& s);
  // Restarts a server whose process ended (once), or disables it; reads its tool list again when it changed.
  void refresh(const Context& ctx, Server& s);
  void notice(std::string line);

  HubOptions options_;
  Context life_;  // ends when the hub goes, which stops handshakes under way
  std::vector<std::unique_ptr<Server>> servers_;
  mutable std::mutex notices_mu_;
  std::vector<std::string> notices_;
};

// The tool answer for a CallToolResult: {"ok": true, "output": the text parts, "structured_content": ...}; a result
// with isError is an error with its text.
Result<std::string> ToolAnswer(const Json& result);

}  // namespace skarnolith::mcp
