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

namespace skarnolith::process {

struct SpawnOptions {
  // The program, its arguments, environment, directory and streams. Prepare and NewSession are set here.
  platform::ChildOptions Child;
  ConfineOptions Confine;
};

// Starts the command. Errors: the confinement's (nothing runs) and platform::Child::Start's.
platform::Result<platform::Child> Spawn(SpawnOptions opts);

// Runs the command to its end as platform::RunChild does, writing input to its standard input when piped.
platform::Result<platform::RunOutput> Run(const platform::Context& ctx, SpawnOptions opts, std::string_view input = {});

}  // namespace skarnolith::process
