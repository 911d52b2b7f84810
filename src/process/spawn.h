// The one way a tool starts a command: shell commands and exec sessions, workspace Python tools and their
// discovery, the AWS command-line interface. Each runs in a session of its own without a controlling terminal (a
// terminal session leads its own pseudo-terminal), confined as its options say (see confine.h); under private
// temporary directories the environment loses the variables that lead to other programs' sockets.
#pragma once

#include <string_view>

#include "platform/child_process.h"
#include "platform/context.h"
#include "platform/error.h"
#include "process/confine.h"
#include "process/network_proxy.h"

namespace skarnolith::process {

struct SpawnOptions {
  // The program, its arguments, environment, directory and streams. Prepare and NewSession are set here.
  platform::ChildOptions Child;
  ConfineOptions Confine;
  // When set (Confine.Offline must be), the command's network namespace gets the network proxy on its loopback,
  // and this decides each connection through it for as long as the proxy lives. Child.Env should announce it
  // (WithProxyEnvironment).
  ConnectDecider Proxy;
};

struct Spawned {
  platform::Child Child;
  std::unique_ptr<NetworkProxy> Proxy;  // set when a decider was given; the command's only way out
};

// Starts the command. Errors: "a network proxy needs a network namespace of its own", the confinement's (nothing
// runs), the proxy's and platform::Child::Start's.
platform::Result<Spawned> Spawn(SpawnOptions opts);

// Runs the command to its end as platform::RunChild does, writing input to its standard input when piped; its proxy
// serves it until then.
platform::Result<platform::RunOutput> Run(const platform::Context& ctx, SpawnOptions opts, std::string_view input = {});

}  // namespace skarnolith::process
