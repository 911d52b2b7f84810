// Calls of workspace Python tools through the bridge script.
#include <unistd.h>

#include <csignal>

#include "platform/child_process.h"
#include "platform/strings.h"
#include "process/spawn.h"
#include "tools/command_confinement.h"
#include "tools/tool_environment.h"
#include "tools/executor.h"
#include "tools/python_tools.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

namespace {

// The absolute path of the running program, which the bridge starts for signed AWS requests.
Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return Fail(Error::FromErrno("readlink /proc/self/exe"));
  if (static_cast<size_t>(n) == sizeof buf) return Fail(Error("readlink /proc/self/exe: path too long"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

Result<std::string> Executor::Python(const Context& ctx, std::string_view name, const Json& args) {
  // A tool makes no network decision: in a mode that asks for one it gets no network, and in Plan mode it
  // changes nothing, like a shell command.
  const process::ConfineOptions confine = CommandConfinement(policy_, mode_, false);
  auto defs = DiscoverPythonTools(ctx, policy_.WorkspaceRoot, kMetadataDeadline, confine);
  if (!defs) return Fail(defs.error());
  auto def = std::find_if(defs->begin(), defs->end(), [&](const auto& d) { return d.Name == name; });
  if (def == defs->end()) return Fail(platform::Errorf("unknown local tool `{}`", name));
  if (!platform::LookPath("python3")) return Fail(Error("Python tool execution requires python3 in PATH"));

  std::string program = program_;
  if (program.empty()) {
    auto self = ownExecutable();
    if (!self) return Fail(self.error());
    program = std::move(*self);
  }
  process::SpawnOptions o;
  o.Child.Program = "python3";
  // The arguments travel on standard input: a command line is size-limited and visible to other users.
  o.Child.Args = {"-I", "-c", std::string(kBridgeScript), def->Path, program};
  if (config_ != nullptr) o.Child.Env = tools::ToolEnvironment(*config_);
  o.Child.Dir = policy_.WorkspaceRoot;
  o.Child.StdinMode = platform::Stdio::kPipe;
  o.Child.StderrMode = platform::Stdio::kStdout;
  o.Child.OutputLimit = kToolChildOutputLimit;
  o.Child.OutputMarker = kOutputTruncated;
  o.Confine = confine;
  o.Confine.ParentDeathSignal = SIGKILL;
  auto run = process::Run(ctx, std::move(o), platform::WriteJSON(args.is_object() ? args : Json::object()));
  if (!run) {
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(run.error().Wrap("Python tool failed"));
  }
  if (!run->Status.Success()) {
    return Fail(Error("Python tool failed: " + platform::TrimSpaceCopy(run->Out)));
  }
  return ShapePythonAnswer(def->Name, run->Out);
}

}  // namespace skarnolith::tools
