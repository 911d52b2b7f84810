// The keeper: a small process forked when the program starts, while it still has one thread, which starts the
// commands on the program's behalf and stays their parent, so that nothing a command starts can leave the tree below
// it. It is the subreaper of that tree: an orphan (the job of a shell that ended, a `setsid` daemon) comes back to
// it and is reaped as soon as it ends. When the program goes away, however it ends (an orderly exit, a signal,
// SIGKILL), the keeper learns it from its parent-death signal or from the end of the socket the program holds, and
// ends every process below it before it ends itself.
//
// A process namespace does the same for a confined command (its first process takes the namespace along); the
// keeper covers the commands that run without one: in the default mode, where a user namespace would change what a
// command may do (sudo), and on machines without unprivileged user namespaces.
#pragma once

#include <memory>
#include <string>

#include "platform/child_process.h"
#include "process/confine.h"

namespace skarnolith::process {

// Forks the keeper. Call it first thing in main, while the process has a single thread; later calls do nothing.
// False when no keeper runs (commands are then started by this process itself, as without one).
bool StartKeeper();

// Ends the keeper and waits for it: everything still running below it is ended first. Called at an orderly exit.
void StopKeeper();

// The launcher (for platform::ChildOptions::StartedBy) that has the keeper start a command confined as confine says,
// with workdir as its working directory; channel is the child end of the network proxy's listener channel, when
// confine has one. Null when no keeper runs.
std::shared_ptr<platform::Launcher> KeeperLauncher(const ConfineOptions& confine, const std::string& workdir,
                                                   std::shared_ptr<platform::UniqueFd> channel);

}  // namespace skarnolith::process
