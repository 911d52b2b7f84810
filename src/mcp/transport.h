// How JSON-RPC messages travel between the client and one server: over a child process's standard input and output,
// one message a line, or over streamable HTTP, each message POSTed and the server's messages coming back in the
// answer or on an event stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/child_process.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::mcp {

using platform::Json;
using platform::Result;
using platform::Status;

// Starts the server's process from these options (standard input and output on pipes); the hub chooses how it is
// confined.
using Launcher = std::function<Result<platform::Child>(platform::ChildOptions)>;

// What a transport hands to its connection. Both may be called from the transport's own threads, never after the
// transport is destroyed.
struct TransportHandlers {
  std::function<void(Json)> Deliver;  // every message the server sends (an object)
  std::function<void(std::string)> Ended;  // the server is gone (why): its process exited, or its session ended
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message. A request's answer, or the failure to get one, comes through Deliver.
  virtual Status Send(const Json& message) = 0;
  // The answer to request id is no longer awaited: whatever still waits for it may stop.
  virtual void Forget(int64_t id) = 0;
};

Result<std::unique_ptr<Transport>> StartStdio(platform::ChildOptions options, const Launcher& launch,
                                              TransportHandlers handlers);
// Nothing travels until the first Send; the session the server opens at "initialize" is ended when the transport
// is destroyed.
Result<std::unique_ptr<Transport>> StartHttp(const std::string& url, TransportHandlers handlers);

// The URL as the user and the model may see it: without its query, fragment and user part, where tokens go.
std::string ShownUrl(const std::string& url);

// A JSON-RPC error answer to request id, for a failure the server could not report itself.
Json LocalErrorAnswer(int64_t id, const std::string& message);

}  // namespace skarnolith::mcp
