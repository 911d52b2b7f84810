// Calls of workspace Python tools through the bridge script.
#include "platform/child_process.h"
#include "platform/strings.h"
#include "process/spawn.h"
#include "tools/command_confinement.h"
#include "tools/tool_environment.h"
#include "tools/executor.h"
#include "tools/python_tools.h"
#include "tools/workspace_trust.h"

namespace skarnolith::tools {

using platform::Error;
using platform::Fail;

Result<std::string> Executor::Python(const Context& ctx, std::string_view name, const Json& args) {
  if (!WorkspaceToolsTrusted(config_, policy_.WorkspaceRoot)) {
    return Fail(platform::Errorf("unknown local tool `{}`: the workspace's Python tools are not trusted as they stand",
                                 name));
  }
  // Discovery runs the workspace's code: in Plan mode it changes nothing, and it gets no network where the network
  // needs a decision.
  auto defs = DiscoverPythonTools(ctx, policy_.WorkspaceRoot, kMetadataDeadline, CommandConfinement(policy_, mode_));
  if (!defs) return Fail(defs.error());
  auto def = std::find_if(defs->begin(), defs->end(), [&](const auto& d) { return d.Name == name; });
  if (def == defs->end()) return Fail(platform::Errorf("unknown local tool `{}`", name));
  if (!platform::LookPath("python3")) return Fail(Error("Python tool execution requires python3 in PATH"));

  auto program = Program();
  if (!program) return Fail(program.error());
  process::SpawnOptions o;
  o.Child.Program = "python3";
  // The arguments travel on standard input: a command line is size-limited and visible to other users.
  o.Child.Args = {"-I", "-c", std::string(kBridgeScript), def->Path, *program};
  if (config_ != nullptr) o.Child.Env = tools::ToolEnvironment(*config_);
  o.Child.Dir = policy_.WorkspaceRoot;
  o.Child.StdinMode = platform::Stdio::kPipe;
  o.Child.StderrMode = platform::Stdio::kStdout;
  o.Child.OutputLimit = kToolChildOutputLimit;
  o.Child.OutputMarker = kOutputTruncated;
  if (auto st = ConfineTool(o, fmt::format("workspace Python tool `{}`", def->Name)); !st) return Fail(st.error());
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
