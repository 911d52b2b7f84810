// Kernel confinement of a command and everything it starts, taken on by the child before its program runs.
//
// Every command leads a session of its own without a controlling terminal (a terminal session has its own
// pseudo-terminal) and runs under a system-call filter that refuses the ioctls which push characters into a
// terminal's input (TIOCSTI, TIOCLINUX), so that nothing it does reaches the user's screen or keyboard. On request:
//
// - ReadOnly: a read-only file system (Landlock), and changes of permission bits, ownership, times and extended
//   attributes refused (the filter answers EPERM), so that a command changes nothing.
// - Offline: a network of its own that holds only a loopback interface (a new network namespace).
// - PrivateTemp (implied by ReadOnly): a mount and process namespace of its own in which the temporary and run
//   directories (/tmp, /var/tmp, /dev/shm, /run, /var/run, $TMPDIR) are fresh, empty and private, writable
//   scratch space; the paths to keep (the workspace and its roots, the working directory, what /etc/resolv.conf
//   points to) are mounted back where they lie below one of them, read-only under ReadOnly; /proc shows only the
//   command's own processes, and the sockets of the user's other programs are out of reach. The first process of
//   the namespace waits for the command, reaps whatever it leaves behind and takes everything along when the
//   command ends or its parent dies.
//
// Namespaces are entered inside a new user namespace when this process may not make them directly. The text
// analysis of a command gives clear refusals; this is what holds when the analysis is mistaken. Where the kernel
// lacks a mechanism, preparing a confinement that needs it fails with a message saying so: a command is never run
// less confined than it was asked to be.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/unique_fd.h"

namespace skarnolith::process {

struct ConfineOptions {
  bool ReadOnly = false;     // nothing writable but the terminal and null devices and the temporary directories
  bool Offline = false;      // a network namespace with only loopback, up
  bool PrivateTemp = false;  // private temporary and run directories (always under ReadOnly)
  // Paths mounted back when they lie below a private temporary directory (read-only under ReadOnly).
  std::vector<std::string> KeepPaths{};
  // Under Offline, one end of a ListenerChannel (network_proxy.h): the child makes the network proxy's listening
  // socket in its fresh namespace and sends it through (-1: no proxy).
  int ProxyChannel = -1;
  // Sent to the child when the thread that started it ends (0: none); the child ends at once when its parent is
  // already gone by the time it asks.
  int ParentDeathSignal = 0;
};

// The Landlock ABI version this kernel offers; 0 when it has none or it is disabled.
int LandlockABI();
// Whether a child can be given a network namespace of its own; probed once by a short-lived child. On false,
// reason says why.
bool NetworkIsolationAvailable(std::string* reason = nullptr);
// Whether a child can be given mount and process namespaces of its own; probed once. On false, reason says why.
bool PrivateTempAvailable(std::string* reason = nullptr);

// The environment variables that lead to other programs' sockets or servers (a terminal multiplexer, an SSH or
// D-Bus agent, a container engine, a display): removed from a command's environment under PrivateTemp.
const std::vector<std::string>& SocketVariables();

class Confinement {
 public:
  // Prepares everything in this process: the Landlock ruleset, the filter, the identity maps, the mounts. workdir
  // is where the child runs: kept like KeepPaths and entered again once the mounts are in place. Errors:
  // "read-only confinement is unavailable: ...", "network isolation is unavailable: ...", "private temporary
  // directories are unavailable: ...".
  static platform::Result<Confinement> Prepare(const ConfineOptions& opts, const std::string& workdir = "");

  // Runs in the child after fork: async-signal-safe calls only. start_report is the descriptor through which the
  // child's start is reported (closed by the program's exec); the namespace's first process, which never execs,
  // lets go of it once the command has started. Returns 0 in the process that goes on to run the command, or the
  // errno of the step that failed.
  int Apply(int start_report) const noexcept;

  bool PrivateTemp() const { return private_; }

 private:
  struct Keep {
    std::string Path;
    bool Dir = false;
  };
  int EnterNamespaces() const noexcept;
  int MountPrivate() const noexcept;
  int Restrict() const noexcept;
  // The namespace's first process: mounts, starts the command and waits for it. Returns only in the command.
  void RunInit(int status_write, int alive_read, int start_report) const noexcept;

  ConfineOptions opts_;
  bool private_ = false;
  pid_t parent_ = 0;
  platform::UniqueFd ruleset_;
  std::string uid_map_, gid_map_;
  std::string workdir_;
  std::vector<std::string> temp_dirs_;  // parents before what lies below them
  std::vector<Keep> keep_;
  const std::vector<sock_filter>* filter_ = nullptr;
  bool filter_optional_ = false;  // skipped where it would need no_new_privs (see Apply)
};

}  // namespace skarnolith::process
