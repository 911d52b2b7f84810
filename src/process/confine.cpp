#include "process/confine.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

// The system headers may be older than the kernel: the values are fixed by the kernel's interface.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace skarnolith::process {

using platform::Error;
using platform::Fail;
using platform::UniqueFd;

namespace {

// Every right that creates, changes or removes something, for the Landlock ABI given.
uint64_t writeRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// The rights that apply to a file rather than a directory.
uint64_t fileRights(int abi) {
  uint64_t rights = LANDLOCK_ACCESS_FS_WRITE_FILE;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

// Allows rights beneath path (or on it, for a file). A path that does not exist is left out.
platform::Status allowBeneath(int ruleset, const std::string& path, uint64_t rights) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return platform::kOk;
    return Fail(Error::FromErrno("open " + path));
  }
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd.get();
  if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) != 0) {
    return Fail(Error::FromErrno("landlock_add_rule " + path));
  }
  return platform::kOk;
}

platform::Result<UniqueFd> readOnlyRuleset() {
  const int abi = LandlockABI();
  if (abi <= 0) {
    return Fail("read-only confinement is unavailable: this kernel offers no Landlock (it is missing or disabled)");
  }
  const uint64_t all = writeRights(abi);
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = all;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return Fail(Error::FromErrno("read-only confinement is unavailable: landlock_create_ruleset"));
  std::vector<std::pair<std::string, uint64_t>> allowed = {
      {"/tmp", all}, {"/var/tmp", all}, {"/dev/null", fileRights(abi)}, {"/dev/tty", fileRights(abi)},
      {"/dev/ptmx", fileRights(abi)}, {"/dev/pts", fileRights(abi)},
  };
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') allowed.emplace_back(tmp, all);
  for (const auto& [path, rights] : allowed) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    uint64_t r = S_ISDIR(st.st_mode) ? rights : rights & fileRights(abi);
    if (auto s = allowBeneath(ruleset.get(), path, r); !s) return Fail(s.error());
  }
  return ruleset;
}

// A network namespace of its own for the calling process, entering a user namespace first when this process may
// not make one directly; the maps (prepared beforehand) keep its identity. Async-signal-safe.
int enterNetworkNamespace(const std::string& uid_map, const std::string& gid_map) {
  if (::unshare(CLONE_NEWNET) == 0) return 0;
  if (errno != EPERM) return errno;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
  auto write_file = [](const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
    ::close(fd);
    return e;
  };
  if (int e = write_file("/proc/self/uid_map", uid_map)) return e;
  if (int e = write_file("/proc/self/setgroups", "deny")) return e;
  return write_file("/proc/self/gid_map", gid_map);
}

// Brings the namespace's loopback interface up, so that the command's own local servers still work.
int loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, "lo", 3);
  int e = 0;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    e = errno;
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) e = errno;
  }
  ::close(s);
  return e;
}

std::string Maps(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " 1\n"; }

}  // namespace

int LandlockABI() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

bool NetworkIsolationAvailable(std::string* reason) {
  struct Probe {
    bool ok = false;
    std::string why;
  };
  static const Probe probe = [] {
    const std::string uid_map = Maps(::geteuid()), gid_map = Maps(::getegid());
    pid_t pid = ::fork();
    if (pid == 0) {
      int e = enterNetworkNamespace(uid_map, gid_map);
      if (e == 0) e = loopbackUp();
      ::_exit(e == 0 ? 0 : (e & 0xff) == 0 ? 1 : (e & 0xff));
    }
    if (pid < 0) return Probe{false, std::string("fork: ") + std::strerror(errno)};
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    if (info.si_code == CLD_EXITED && info.si_status == 0) return Probe{true, {}};
    int e = info.si_code == CLD_EXITED ? info.si_status : EINTR;
    return Probe{false, std::string("unshare: ") + std::strerror(e) +
                            " (no network namespaces, or unprivileged user namespaces are disabled)"};
  }();
  if (reason != nullptr) *reason = probe.why;
  return probe.ok;
}

platform::Result<Confinement> Confinement::Prepare(const ConfineOptions& opts) {
  Confinement c;
  c.opts_ = opts;
  c.parent_ = ::getpid();
  if (opts.ReadOnly) {
    auto ruleset = readOnlyRuleset();
    if (!ruleset) return Fail(ruleset.error());
    c.ruleset_ = std::move(*ruleset);
  }
  if (opts.Offline) {
    std::string why;
    if (!NetworkIsolationAvailable(&why)) return Fail("network isolation is unavailable: {}", why);
    c.uid_map_ = Maps(::geteuid());
    c.gid_map_ = Maps(::getegid());
  }
  return c;
}

int Confinement::Apply() const noexcept {
  if (opts_.ParentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, opts_.ParentDeathSignal) != 0) return errno;
    // The parent may have ended before the request: then nobody would send the signal.
    if (::getppid() != parent_) ::_exit(127);
  }
  if (opts_.Offline) {
    if (int e = enterNetworkNamespace(uid_map_, gid_map_)) return e;
    if (int e = loopbackUp()) return e;
  }
  if (ruleset_) {
    // Without it the kernel refuses an unprivileged restriction; it also keeps set-user-ID programs from
    // regaining what the ruleset takes away.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
  }
  return 0;
}

}  // namespace skarnolith::process
