#include "process/spawn.h"

#include <algorithm>
#include <memory>

#include "platform/files.h"

extern char** environ;

namespace skarnolith::process {

using platform::Fail;

namespace {

bool named(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Readies the child options: its own session, the environment, and the confinement its start applies.
platform::Status prepare(SpawnOptions& o) {
  o.Child.NewSession = true;
  std::string workdir = o.Child.Dir;
  if (workdir.empty()) {
    auto cwd = platform::CurrentDir();
    if (!cwd) return Fail(cwd.error());
    workdir = std::move(*cwd);
  }
  auto confinement = Confinement::Prepare(o.Confine, workdir);
  if (!confinement) return Fail(confinement.error());
  if (confinement->PrivateTemp()) {
    if (!o.Child.Env) {
      std::vector<std::string> env;
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
      o.Child.Env = std::move(env);
    }
    for (const auto& name : SocketVariables()) {
      std::erase_if(*o.Child.Env, [&](const std::string& entry) { return named(entry, name); });
    }
  }
  auto shared = std::make_shared<Confinement>(std::move(*confinement));
  o.Child.Prepare = [shared](int start_report) { return shared->Apply(start_report); };
  return platform::kOk;
}

}  // namespace

platform::Result<platform::Child> Spawn(SpawnOptions opts) {
  if (auto s = prepare(opts); !s) return Fail(s.error());
  return platform::Child::Start(std::move(opts.Child));
}

platform::Result<platform::RunOutput> Run(const platform::Context& ctx, SpawnOptions opts, std::string_view input) {
  if (auto s = prepare(opts); !s) return Fail(s.error());
  return platform::RunChild(ctx, std::move(opts.Child), input);
}

}  // namespace skarnolith::process
