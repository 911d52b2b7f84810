// One MCP server of the configuration, in memory; the file format belongs to the configuration store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace skarnolith::model {

// A server the program starts and offers the tools of: a command over standard input and output, or a URL.
struct McpServerConfig {
  std::optional<std::string> Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to the environment a shell command gets
  std::optional<bool> Enabled;             // absent: enabled
  std::optional<std::string> Url;          // a server over streamable HTTP, when no command is given
  std::optional<int64_t> StartupTimeoutSec;
  std::optional<int64_t> ToolTimeoutSec;
  bool operator==(const McpServerConfig&) const = default;
};

}  // namespace skarnolith::model
