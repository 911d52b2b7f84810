// One MCP server: JSON-RPC over a transport (a child process's standard input and output, or streamable HTTP).
//
// Every message the server sends is dispatched as it comes: answers go to the request waiting for them, the tool
// list's change notice raises a flag, and the server's own requests get an answer at once (an empty one for "ping",
// "method not found" for the rest, since this client offers no capabilities). A request that is cancelled or
// outlives its time tells the server with notifications/cancelled.
#pragma once

#include <atomic>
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

#include "mcp/transport.h"
#include "platform/child_process.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::mcp {

using platform::Context;
using platform::Json;
using platform::Result;
using platform::Status;

// The protocol revision this client asks for, and every revision it accepts from a server.
inline constexpr std::string_view kProtocolVersion = "2025-11-25";
bool SupportedProtocol(std::string_view version);

// A tool as the server lists it.
struct ToolInfo {
  std::string Name;
  std::string Description;
  Json InputSchema;
  bool ReadOnly = false;  // annotations.readOnlyHint is true
};

class Connection {
 public:
  // Starts the process and performs the handshake (initialize, then notifications/initialized) within timeout.
  static Result<std::unique_ptr<Connection>> Open(const Context& ctx, platform::ChildOptions options,
                                                  const Launcher& launch, std::chrono::milliseconds timeout);
  // The same for a server at a URL, over streamable HTTP.
  static Result<std::unique_ptr<Connection>> OpenUrl(const Context& ctx, const std::string& url,
                                                     std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The answer's "result" member. Errors: the server's error object ("code: message"), "the server exited", the
  // context's error or "no answer within Ns"; the last two send notifications/cancelled. A server that is gone
  // fails every request with why it went ("the server exited" for a process).
  Result<Json> Request(const Context& ctx, std::string_view method, Json params, std::chrono::milliseconds timeout);
  Status Notify(std::string_view method, Json params);
  // Every tool, following nextCursor from page to page.
  Result<std::vector<ToolInfo>> ListTools(const Context& ctx, std::chrono::milliseconds timeout);

  // False once the server is gone (its process exited or closed its output, or its HTTP session ended).
  bool Alive() const;
  // Whether the server said its tool list changed since the last call.
  bool TakeToolsChanged();
  const std::string& protocol_version() const { return protocol_version_; }
  const std::string& server_info() const { return server_info_; }

 private:
  Connection() = default;
  static Result<std::unique_ptr<Connection>> handshake(const Context& ctx, std::unique_ptr<Connection> c,
                                                       std::chrono::milliseconds timeout);
  TransportHandlers handlers();
  void dispatch(Json message);
  void ended(std::string why);
  Status write(const Json& message);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::optional<Json>> pending_;  // request id -> its answer once it came
  int64_t next_id_ = 1;
  std::optional<std::string> gone_;  // why the server is gone, once it is
  std::atomic<bool> tools_changed_{false};
  std::string protocol_version_;
  std::string server_info_;
  // Last: its threads, which deliver into the members above, stop before those go.
  std::unique_ptr<Transport> transport_;
};

}  // namespace skarnolith::mcp
