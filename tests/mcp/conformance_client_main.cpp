// The MCP client as a command for the conformance scenarios, which start a server of their own and run this with its
// URL as the last argument: the hub connects over streamable HTTP, lists the tools and calls each one with arguments
// made from its input schema. Exits 0 when every call was answered, 1 otherwise, 2 on wrong usage.
#include <cstdio>

#include "mcp/hub.h"

using namespace skarnolith;
using platform::Json;

namespace {

// A value of the type each property asks for; numbers count up from 2.
Json argumentsFor(const Json& schema) {
  Json args = Json::object();
  const Json* props = platform::JsonObject(schema, "properties");
  if (props == nullptr) return args;
  int next = 2;
  for (const auto& [name, prop] : props->items()) {
    std::string type = platform::JsonString(prop, "type").value_or("string");
    if (type == "number" || type == "integer") {
      args[name] = next++;
    } else if (type == "boolean") {
      args[name] = true;
    } else if (type == "string") {
      args[name] = "conformance";
    }
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s [args...] URL\n", argv[0]);
    return 2;
  }
  model::McpServerConfig server;
  server.Url = argv[argc - 1];
  server.StartupTimeoutSec = 20;
  server.ToolTimeoutSec = 20;
  mcp::Hub hub({{"conformance", server}}, mcp::HubOptions{});
  auto ctx = platform::Context::Background();
  auto tools = hub.Tools(ctx);
  for (const auto& view : hub.Servers()) {
    if (view.State != "ready") {
      std::fprintf(stderr, "not ready: %s\n", view.Detail.c_str());
      return 1;
    }
  }
  int failed = 0;
  for (const auto& [offered, tool] : tools) {
    auto result = hub.Call(ctx, mcp::ToolRef{"conformance", tool.Name, tool.ReadOnly}, argumentsFor(tool.InputSchema));
    auto answer = result ? mcp::ToolAnswer(*result) : platform::Fail(result.error());
    if (answer) {
      std::printf("%s: %s\n", offered.c_str(), answer->c_str());
    } else {
      std::printf("%s failed: %s\n", offered.c_str(), answer.error().message().c_str());
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
