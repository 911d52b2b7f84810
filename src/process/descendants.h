// The program's descendants: it adopts every process its children leave behind, and ends them all when it exits.
//
// A command that detaches (setsid, a double fork, nohup ... &) leaves its process group and its parent, so killing
// the session's group does not reach it. As a child subreaper the program stays the parent of such orphans, and at
// exit it can still find and end them through the process table.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace skarnolith::process {

// Makes this process the subreaper of its descendants; false where the kernel refuses.
bool BecomeSubreaper();

// The processes below this one, children first, from the process table.
std::vector<pid_t> Descendants();

// Ends every descendant: a polite SIGTERM, up to grace for them to go, then SIGKILL; reaps the children among them
// (with a subreaper, every descendant that outlived its parent is one). Returns how many were signalled.
size_t EndDescendants(std::chrono::milliseconds grace = std::chrono::milliseconds(500));

}  // namespace skarnolith::process
