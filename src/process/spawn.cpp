#include "process/spawn.h"

#include <algorithm>
#include <memory>

#include "platform/files.h"
#include "process/keeper.h"

extern char** environ;

namespace skarnolith::process {

using platform::Fail;

namespace {

bool named(const std::string& entry, const std::string& name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// Readies the child options: its own session, the environment, the confinement its start applies and, when a
// decider is given, the proxy that waits for the listening socket the child makes in its network namespace.
platform::Result<std::unique_ptr<NetworkProxy>> prepare(SpawnOptions& o) {
  o.Child.NewSession = true;
  std::unique_ptr<NetworkProxy> proxy;
  std::shared_ptr<platform::UniqueFd> channel;
  if (o.Proxy) {
    if (!o.Confine.Offline) return Fail("a network proxy needs a network namespace of its own");
    auto pair = ListenerChannel();
    if (!pair) return Fail(pair.error());
    auto started = NetworkProxy::AwaitListener(std::move(pair->first), std::move(o.Proxy));
    if (!started) return Fail(started.error());
    proxy = std::move(*started);
    channel = std::make_shared<platform::UniqueFd>(std::move(pair->second));
    o.Confine.ProxyChannel = channel->get();
  }
  std::string workdir = o.Child.Dir;
  if (workdir.empty()) {
    auto cwd = platform::CurrentDir();
    if (!cwd) return Fail(cwd.error());
    workdir = std::move(*cwd);
  }
  std::shared_ptr<platform::Launcher> keeper = KeeperLauncher(o.Confine, workdir, channel);
  std::shared_ptr<Confinement> confinement;
  if (!keeper) {
    auto prepared = Confinement::Prepare(o.Confine, workdir);
    if (!prepared) return Fail(prepared.error());
    confinement = std::make_shared<Confinement>(std::move(*prepared));
  }
  if (o.Confine.ReadOnly || o.Confine.PrivateTemp) {
    if (!o.Child.Env) {
      std::vector<std::string> env;
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
      o.Child.Env = std::move(env);
    }
    for (const auto& name : SocketVariables()) {
      std::erase_if(*o.Child.Env, [&](const std::string& entry) { return named(entry, name); });
    }
  }
  if (keeper) {
    // The keeper confines the command as it starts it, in the directory named here rather than its own.
    o.Child.Dir = std::move(workdir);
    o.Child.StartedBy = std::move(keeper);
    return proxy;
  }
  // The channel's child end stays open until the start is over (the options, and so this function, live until
  // then).
  o.Child.Prepare = [confinement, channel](int start_report) { return confinement->Apply(start_report); };
  return proxy;
}

}  // namespace

platform::Result<Spawned> Spawn(SpawnOptions opts) {
  auto proxy = prepare(opts);
  if (!proxy) return Fail(proxy.error());
  auto child = platform::Child::Start(std::move(opts.Child));
  if (!child) return Fail(child.error());
  return Spawned{std::move(*child), std::move(*proxy)};
}

platform::Result<platform::RunOutput> Run(const platform::Context& ctx, SpawnOptions opts, std::string_view input) {
  auto proxy = prepare(opts);
  if (!proxy) return Fail(proxy.error());
  return platform::RunChild(ctx, std::move(opts.Child), input);
}

}  // namespace skarnolith::process
