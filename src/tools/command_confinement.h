// How the kernel confines every command a tool starts (shell commands, Python tools and their discovery, the AWS
// command-line interface), from the turn's policy and collaboration mode, so that all of them run alike.
#pragma once

#include "model/types.h"
#include "process/confine.h"
#include "security/policy.h"

namespace skarnolith::tools {

// Plan mode: read-only. A policy that asks for network approval: a network of its own with only loopback (its way
// out, where there is one, is the network proxy, which decides each connection). Both: private temporary and run
// directories, with the workspace and its roots kept.
process::ConfineOptions CommandConfinement(const security::Policy& policy, const model::CollaborationMode& mode);

}  // namespace skarnolith::tools
