// Kernel confinement of a shell command and everything it starts, taken on by the child before its program runs:
// a read-only file system (Landlock) and a network of its own that holds only a loopback interface (a new network
// namespace, inside a new user namespace when this process may not make one directly).
//
// The text analysis of a command gives clear refusals; this is what holds when the analysis is mistaken. Where the
// kernel lacks a mechanism, preparing a confinement that needs it fails with a message saying so: a command is never
// run less confined than it was asked to be.
#pragma once

#include <string>
#include <sys/types.h>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace skarnolith::process {

struct ConfineOptions {
  bool ReadOnly = false;  // nothing writable but the terminal and null devices and the temporary directory
  bool Offline = false;   // a network namespace with only loopback, up
  // Sent to the child when the thread that started it ends (0: none); the child ends at once when its parent is
  // already gone by the time it asks.
  int ParentDeathSignal = 0;
  bool Any() const { return ReadOnly || Offline || ParentDeathSignal != 0; }
};

// The Landlock ABI version this kernel offers; 0 when it has none or it is disabled.
int LandlockABI();
// Whether a child can be given a network namespace of its own; probed once by a short-lived child. On false,
// reason says why.
bool NetworkIsolationAvailable(std::string* reason = nullptr);

class Confinement {
 public:
  // Prepares everything in this process: the Landlock ruleset, the identity maps. Errors: "read-only confinement is
  // unavailable: ..." and "network isolation is unavailable: ...".
  static platform::Result<Confinement> Prepare(const ConfineOptions& opts);

  // Runs in the child after fork: async-signal-safe calls only. Returns 0 or the errno of the step that failed.
  int Apply() const noexcept;

 private:
  ConfineOptions opts_;
  pid_t parent_ = 0;
  platform::UniqueFd ruleset_;
  std::string uid_map_, gid_map_;
};

}  // namespace skarnolith::process
