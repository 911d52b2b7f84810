// The MCP servers of the configuration, started as the application starts.
#include <csignal>

#include "app/app.h"
#include "platform/files.h"
#include "process/spawn.h"
#include "security/paths.h"
#include "security/policy.h"
#include "tools/command_confinement.h"
#include "tools/tool_environment.h"

namespace skarnolith::app {

void App::startMcp() {
  if (Config.McpServers.empty()) return;
  auto cwd = platform::CurrentDir();
  std::string root = cwd ? *cwd : std::string(".");
  if (auto canonical = security::CanonicalMissing(root)) root = *canonical;

  // A server is confined as a shell command of the mode it starts in. Where commands reach the network only through
  // the proxy that asks about each connection, a server has no way out: nobody is there to answer between turns.
  process::ConfineOptions confine = tools::CommandConfinement(security::BuildPolicy(Config, root), CurrentMode());
  // It lives as long as the program, and not a moment longer even when the program is killed outright.
  confine.ParentDeathSignal = SIGKILL;

  mcp::HubOptions options;
  options.Env = tools::ToolEnvironment(Config);
  options.Dir = root;
  options.Launch = [processes = Processes.get(), confine](platform::ChildOptions child) {
    platform::Result<platform::Child> started = platform::Fail(platform::Error("server not started"));
    // Started by the thread that lives as long as the process manager: the parent-death signal follows that thread.
    processes->OnSpawner([&] {
      auto spawned = process::Spawn({.Child = std::move(child), .Confine = confine, .Proxy = {}});
      if (spawned) {
        started = std::move(spawned->Child);
      } else {
        started = platform::Fail(spawned.error());
      }
    });
    return started;
  };
  Mcp = std::make_unique<mcp::Hub>(Config.McpServers, std::move(options));
}

}  // namespace skarnolith::app
