#include "tools/command_confinement.h"

namespace skarnolith::tools {

process::ConfineOptions CommandConfinement(const security::Policy& policy, const model::CollaborationMode& mode) {
  process::ConfineOptions c;
  c.ReadOnly = model::IsPlan(mode);
  bool approve = policy.NetworkPolicy == "approve";
  c.Offline = approve;
  // The sockets of the user's other programs would take a command past the network decision and past Plan mode.
  c.PrivateTemp = c.ReadOnly || approve;
  if (c.PrivateTemp) {
    c.KeepPaths.push_back(policy.WorkspaceRoot);
    c.KeepPaths.insert(c.KeepPaths.end(), policy.ReadRoots.begin(), policy.ReadRoots.end());
    c.KeepPaths.insert(c.KeepPaths.end(), policy.WritableRoots.begin(), policy.WritableRoots.end());
  }
  return c;
}

}  // namespace skarnolith::tools
