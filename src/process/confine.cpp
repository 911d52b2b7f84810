#include "process/confine.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/audit.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "process/network_proxy.h"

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

// The ruleset attributes of the newest Landlock ABI this program knows; older kernels accept the zero tail.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // Landlock ABI 6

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

// Allows rights beneath an open path. Async-signal-safe.
int allowFd(int ruleset, int fd, uint64_t rights) {
  landlock_path_beneath_attr attr{};
  attr.allowed_access = rights;
  attr.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0) == 0 ? 0 : errno;
}

// Allows rights beneath path (or on it, for a file). A path that does not exist is left out.
platform::Status allowBeneath(int ruleset, const std::string& path, uint64_t rights) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return platform::kOk;
    return Fail(Error::FromErrno("open " + path));
  }
  if (int e = allowFd(ruleset, fd.get(), rights)) return Fail(Error::Sys(e, "landlock_add_rule " + path));
  return platform::kOk;
}

std::vector<std::string> hostTempDirs() {
  std::vector<std::string> dirs = {"/tmp", "/var/tmp"};
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') dirs.emplace_back(tmp);
  return dirs;
}

// The read-only ruleset: every write right handled, allowed only on the devices and (unless they are made private
// in the child, which adds its own) the temporary directories. Abstract UNIX sockets outside the command are out
// of reach where the kernel can say so.
platform::Result<UniqueFd> createRuleset(bool read_only, bool host_temp) {
  const int abi = LandlockABI();
  if (read_only && abi <= 0) {
    return Fail("read-only confinement is unavailable: this kernel offers no Landlock (it is missing or disabled)");
  }
  RulesetAttr attr;
  if (read_only) attr.handled_access_fs = writeRights(abi);
  if (abi >= 6) attr.scoped = kScopeAbstractUnixSocket;
  if (attr.handled_access_fs == 0 && attr.scoped == 0) return UniqueFd();
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return Fail(Error::FromErrno("read-only confinement is unavailable: landlock_create_ruleset"));
  if (!read_only) return ruleset;
  const uint64_t all = writeRights(abi);
  std::vector<std::pair<std::string, uint64_t>> allowed = {
      {"/dev/null", fileRights(abi)}, {"/dev/tty", fileRights(abi)}, {"/dev/ptmx", fileRights(abi)},
      {"/dev/pts", fileRights(abi)},
  };
  if (host_temp) {
    for (auto& d : hostTempDirs()) allowed.emplace_back(std::move(d), all);
  }
  for (const auto& [path, rights] : allowed) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    uint64_t r = S_ISDIR(st.st_mode) ? rights : rights & fileRights(abi);
    if (auto s = allowBeneath(ruleset.get(), path, r); !s) return Fail(s.error());
  }
  return ruleset;
}

int writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

// Namespaces of their own for the calling process, entering a user namespace first when this process may not
// make them directly; the maps (prepared beforehand) keep its identity. Async-signal-safe.
int enterNamespaces(int flags, const std::string& uid_map, const std::string& gid_map) {
  if (::unshare(flags) == 0) return 0;
  if (errno != EPERM) return errno;
  if (::unshare(CLONE_NEWUSER | flags) != 0) return errno;
  if (int e = writeFile("/proc/self/uid_map", uid_map)) return e;
  if (int e = writeFile("/proc/self/setgroups", "deny")) return e;
  return writeFile("/proc/self/gid_map", gid_map);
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

// A fork that runs no fork handlers: after a fork of a multi-threaded process, the locks they would take may be
// held by threads that are gone.
pid_t rawFork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// Reads exactly n bytes unless the writer goes; the count read.
size_t readFull(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void writeMessage(int fd, int kind, int value) {
  int msg[2] = {kind, value};
  [[maybe_unused]] ssize_t n = ::write(fd, msg, sizeof msg);
}

// Messages from the namespace's first process to the child that waits for it.
constexpr int kFailed = 1;   // value: the errno of the step that failed; nothing runs
constexpr int kStarted = 2;  // the command's program is running (or its start failure has been reported)
constexpr int kExited = 3;   // value: the command's wait status

void waitFor(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Ends the calling process the way the command ended: with its exit status, or by its signal (without a core
// file: this process is a copy of the program).
[[noreturn]] void endLike(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// Closes every descriptor above the standard streams but those in keep (-1 entries ignored): the first process of a
// namespace and the child that waits for it are copies of the program and run no program of their own, so they
// must not hold what it has open. Async-signal-safe.
void closeAllBut(std::initializer_list<int> keep) {
  int sorted[8];
  size_t n = 0;
  for (int fd : keep) {
    if (fd > 2 && n < 8) sorted[n++] = fd;
  }
  std::sort(sorted, sorted + n);
  unsigned from = 3;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned>(sorted[i]) > from) ::close_range(from, static_cast<unsigned>(sorted[i]) - 1, 0);
    from = static_cast<unsigned>(sorted[i]) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// "/proc/self/fd/<fd>" into buf, without allocating.
void fdPath(int fd, char (&buf)[32]) {
  constexpr char kPrefix[] = "/proc/self/fd/";
  std::memcpy(buf, kPrefix, sizeof kPrefix - 1);
  char digits[12];
  int n = 0;
  unsigned v = static_cast<unsigned>(fd);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t at = sizeof kPrefix - 1;
  while (n > 0) buf[at++] = digits[--n];
  buf[at] = '\0';
}

// Creates the missing directories above path (a copy in buf). Async-signal-safe.
int makeParents(const std::string& path) {
  char buf[PATH_MAX];
  if (path.size() >= sizeof buf) return ENAMETOOLONG;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  for (size_t i = 1; i < path.size(); ++i) {
    if (buf[i] != '/') continue;
    buf[i] = '\0';
    if (::mkdir(buf, 0755) != 0 && errno != EEXIST) return errno;
    buf[i] = '/';
  }
  return 0;
}

// The mount flags a bind mount of fd must keep when it is made read-only (a user namespace may not drop them).
unsigned long lockedFlags(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return 0;
  unsigned long flags = 0;
  const std::pair<unsigned long, unsigned long> map[] = {
      {ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV},           {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  for (const auto& [st_flag, ms_flag] : map) {
    if ((static_cast<unsigned long>(st.f_flags) & st_flag) != 0) flags |= ms_flag;
  }
  return flags;
}

bool below(const std::string& parent, const std::string& path) {
  if (parent == "/") return path.starts_with("/");
  return path == parent || (path.starts_with(parent) && path.size() > parent.size() && path[parent.size()] == '/');
}

std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// Probes, in a short-lived child, whether a child may do what step does; "" when it may, else why not.
// The child sends no SIGCHLD, so that reaping adopted orphans (platform::ReapAdopted) never takes it.
template <typename Step>
std::string probe(Step step) {
  pid_t pid = static_cast<pid_t>(::syscall(SYS_clone, 0, 0, 0, 0, 0));
  if (pid == 0) {
    int e = step();
    ::_exit(e == 0 ? 0 : (e & 0xff) == 0 ? 1 : (e & 0xff));
  }
  if (pid < 0) return std::string("clone: ") + std::strerror(errno);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WCLONE) != 0 && errno == EINTR) {
  }
  if (info.si_code == CLD_EXITED && info.si_status == 0) return {};
  int e = info.si_code == CLD_EXITED ? info.si_status : EINTR;
  return std::string("unshare: ") + std::strerror(e) +
         " (no namespaces of this kind, or unprivileged user namespaces are disabled)";
}

// The system-call filter: refuses the ioctls that push input into a terminal and, when attributes is set, the
// calls that change permission bits, ownership, times and extended attributes (EPERM). Built for this machine's
// system-call table and, on x86-64, for the 32-bit and x32 ones, which a program can use as well.
struct ArchCalls {
  uint32_t arch;
  std::vector<uint32_t> attributes;
  std::vector<uint32_t> ioctl;
  bool x32 = false;  // numbers of the x32 table carry a high bit
};

std::vector<ArchCalls> archTables() {
  std::vector<ArchCalls> tables;
  ArchCalls native;
  native.ioctl = {__NR_ioctl};
  native.attributes = {
#ifdef __NR_chmod
      __NR_chmod,
#endif
#ifdef __NR_chown
      __NR_chown,
#endif
#ifdef __NR_lchown
      __NR_lchown,
#endif
#ifdef __NR_utime
      __NR_utime,
#endif
#ifdef __NR_utimes
      __NR_utimes,
#endif
#ifdef __NR_futimesat
      __NR_futimesat,
#endif
      __NR_fchmod, __NR_fchmodat, __NR_fchown, __NR_fchownat, __NR_utimensat, __NR_setxattr, __NR_lsetxattr,
      __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr,
      452 /* fchmodat2 */, 463 /* setxattrat */, 466 /* removexattrat */,
  };
#if defined(__x86_64__)
  native.arch = AUDIT_ARCH_X86_64;
  native.x32 = true;
  native.ioctl.push_back(514);  // the x32 table's own ioctl
  tables.push_back(native);
  tables.push_back({AUDIT_ARCH_I386,
                    {15, 16, 30, 94, 95, 182, 198, 207, 212, 226, 227, 228, 235, 236, 237, 271, 298, 299, 306, 320,
                     412, 452, 463, 466},
                    {54},
                    false});
#elif defined(__aarch64__)
  native.arch = AUDIT_ARCH_AARCH64;
  tables.push_back(native);
#else
#error "no system-call filter for this architecture"
#endif
  return tables;
}

sock_filter stmt(uint16_t code, uint32_t k) {
  sock_filter f{};
  f.code = code;
  f.k = k;
  return f;
}
// A conditional jump at index from that goes to index to_true when it holds and on to the next one otherwise.
sock_filter jump(uint16_t code, uint32_t k, size_t from, size_t to_true) {
  sock_filter f = stmt(code, k);
  f.jt = static_cast<uint8_t>(to_true - from - 1);
  return f;
}

std::vector<sock_filter> buildFilter(bool attributes) {
  constexpr uint32_t kArgLow = offsetof(seccomp_data, args) + sizeof(uint64_t) +
                               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : sizeof(uint32_t));
  auto tables = archTables();
  std::vector<sock_filter> out;
  out.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  std::vector<size_t> dispatch;
  for (size_t i = 0; i < tables.size(); ++i) {
    dispatch.push_back(out.size());
    out.push_back({});
  }
  // A table this filter does not know: nothing runs through it.
  out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS));
  for (size_t t = 0; t < tables.size(); ++t) {
    const ArchCalls& a = tables[t];
    out[dispatch[t]] = jump(BPF_JMP | BPF_JEQ | BPF_K, a.arch, dispatch[t], out.size());
    const std::vector<uint32_t> none;
    const auto& refused = attributes ? a.attributes : none;
    size_t start = out.size();
    size_t head = 1 + (a.x32 ? 1 : 0);
    size_t check = start + head + refused.size() + a.ioctl.size() + 1;
    size_t deny = check + 4;
    out.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (a.x32) out.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, ~0x40000000U));
    for (uint32_t nr : refused) out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, out.size(), deny));
    for (uint32_t nr : a.ioctl) out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, nr, out.size(), check));
    out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    out.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, kArgLow));
    out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCSTI, out.size(), deny));
    out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, TIOCLINUX, out.size(), deny));
    out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
  }
  return out;
}

const std::vector<sock_filter>& filterFor(bool attributes) {
  static const std::vector<sock_filter> terminal = buildFilter(false);
  static const std::vector<sock_filter> plan = buildFilter(true);
  return attributes ? plan : terminal;
}

}  // namespace

int LandlockABI() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

bool NetworkIsolationAvailable(std::string* reason) {
  static const std::string why = [] {
    const std::string uid_map = Maps(::geteuid()), gid_map = Maps(::getegid());
    return probe([&] {
      int e = enterNamespaces(CLONE_NEWNET, uid_map, gid_map);
      return e != 0 ? e : loopbackUp();
    });
  }();
  if (reason != nullptr) *reason = why;
  return why.empty();
}

bool PrivateTempAvailable(std::string* reason) {
  static const std::string why = [] {
    const std::string uid_map = Maps(::geteuid()), gid_map = Maps(::getegid());
    return probe([&] {
      if (int e = enterNamespaces(CLONE_NEWNS | CLONE_NEWPID, uid_map, gid_map)) return e;
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
      if (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return errno;
      // The namespace's first process shows its own /proc.
      pid_t init = rawFork();
      if (init == 0) {
        ::_exit(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 ? 0 : errno & 0xff);
      }
      if (init < 0) return errno;
      int status = 0;
      while (::waitpid(init, &status, 0) < 0 && errno == EINTR) {
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
    });
  }();
  if (reason != nullptr) *reason = why;
  return why.empty();
}

const std::vector<std::string>& SocketVariables() {
  static const std::vector<std::string> names = {
      "TMUX",           "TMUX_PANE",     "STY",          "SSH_AUTH_SOCK",     "SSH_AGENT_PID",
      "GPG_AGENT_INFO", "DBUS_SESSION_BUS_ADDRESS",      "DBUS_SYSTEM_BUS_ADDRESS", "DOCKER_HOST",
      "CONTAINER_HOST", "PODMAN_HOST",   "DISPLAY",      "WAYLAND_DISPLAY",   "XDG_RUNTIME_DIR",
      "KITTY_LISTEN_ON", "WEZTERM_UNIX_SOCKET", "NVIM",  "NVIM_LISTEN_ADDRESS", "VSCODE_IPC_HOOK_CLI",
      "VSCODE_GIT_IPC_HANDLE", "GIT_ASKPASS", "SSH_ASKPASS", "PULSE_SERVER",
  };
  return names;
}

platform::Result<Confinement> Confinement::Prepare(const ConfineOptions& opts, const std::string& workdir) {
  Confinement c;
  c.opts_ = opts;
  c.private_ = opts.ReadOnly || opts.PrivateTemp;
  c.parent_ = ::getpid();
  c.uid_map_ = Maps(::geteuid());
  c.gid_map_ = Maps(::getegid());
  if (opts.Offline) {
    std::string why;
    if (!NetworkIsolationAvailable(&why)) return Fail("network isolation is unavailable: {}", why);
  }
  if (c.private_) {
    std::string why;
    if (!PrivateTempAvailable(&why)) return Fail("private temporary directories are unavailable: {}", why);
  }
  if (opts.ReadOnly || c.private_) {
    auto ruleset = createRuleset(opts.ReadOnly, !c.private_);
    if (!ruleset) return Fail(ruleset.error());
    c.ruleset_ = std::move(*ruleset);
  }
  c.filter_ = &filterFor(opts.ReadOnly);
  // Where installing the filter needs no_new_privs (an unprivileged process outside a namespace of its own), it
  // would keep set-user-ID programs such as sudo from working: it is left out there, since the kernel already
  // refuses these ioctls to a process without CAP_SYS_ADMIN on any terminal but its controlling one, and the
  // command has none.
  c.filter_optional_ = !c.private_ && !opts.ReadOnly;
  if (!c.private_) return c;

  c.workdir_ = workdir;
  std::vector<std::string> temp = {"/tmp", "/var/tmp", "/dev/shm", "/run", "/var/run"};
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && t[0] == '/') temp.emplace_back(t);
  for (const auto& d : temp) {
    struct stat st {};
    // A link (/var/run to /run) is covered where it leads.
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string real = canonical(d);
    if (!real.empty() && std::find(c.temp_dirs_.begin(), c.temp_dirs_.end(), real) == c.temp_dirs_.end()) {
      c.temp_dirs_.push_back(real);
    }
  }
  std::sort(c.temp_dirs_.begin(), c.temp_dirs_.end());

  std::vector<std::string> keep = opts.KeepPaths;
  if (!workdir.empty()) keep.push_back(workdir);
  keep.push_back("/etc/resolv.conf");  // name resolution reads what it points to, often below /run
  std::vector<std::string> real;
  for (const auto& k : keep) {
    std::string r = canonical(k);
    if (r.empty()) continue;
    bool under = std::any_of(c.temp_dirs_.begin(), c.temp_dirs_.end(), [&](const auto& t) { return below(t, r); });
    if (under) real.push_back(std::move(r));
  }
  std::sort(real.begin(), real.end());
  for (auto& r : real) {
    // What lies below a kept path comes along with it.
    if (!c.keep_.empty() && below(c.keep_.back().Path, r)) continue;
    struct stat st {};
    if (::stat(r.c_str(), &st) != 0) continue;
    c.keep_.push_back({std::move(r), S_ISDIR(st.st_mode)});
  }
  if (c.keep_.size() > 64) return Fail("private temporary directories are unavailable: too many paths to keep");
  return c;
}

int Confinement::EnterNamespaces() const noexcept {
  int flags = (opts_.Offline ? CLONE_NEWNET : 0) | (private_ ? CLONE_NEWNS | CLONE_NEWPID : 0);
  if (flags == 0) return 0;
  if (int e = enterNamespaces(flags, uid_map_, gid_map_)) return e;
  if (!opts_.Offline) return 0;
  if (int e = loopbackUp()) return e;
  return opts_.ProxyChannel >= 0 ? HandOverListener(opts_.ProxyChannel) : 0;
}

int Confinement::MountPrivate() const noexcept {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  int fds[64];
  const size_t n = keep_.size();
  for (size_t i = 0; i < n; ++i) fds[i] = ::open(keep_[i].Path.c_str(), O_PATH | O_CLOEXEC);
  int e = 0;
  for (const auto& t : temp_dirs_) {
    // One below another that is already covered is made in the fresh one.
    if (::mkdir(t.c_str(), 01777) != 0 && errno != EEXIST) return errno;
    if (::mount("tmpfs", t.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return errno;
  }
  for (size_t i = 0; i < n && e == 0; ++i) {
    if (fds[i] < 0) continue;
    const auto& k = keep_[i];
    if ((e = makeParents(k.Path)) != 0) break;
    if (k.Dir) {
      if (::mkdir(k.Path.c_str(), 0755) != 0 && errno != EEXIST) e = errno;
    } else {
      int f = ::open(k.Path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (f < 0) e = errno; else ::close(f);
    }
    char from[32];
    fdPath(fds[i], from);
    if (e == 0 && ::mount(from, k.Path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) e = errno;
    if (e == 0 && opts_.ReadOnly &&
        ::mount(nullptr, k.Path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | lockedFlags(fds[i]), nullptr) != 0) {
      e = errno;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (fds[i] >= 0) ::close(fds[i]);
  }
  if (e != 0) return e;
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) return errno;
  if (!workdir_.empty() && ::chdir(workdir_.c_str()) != 0) return errno;
  if (opts_.ReadOnly && ruleset_) {
    // The fresh temporary directories are new inodes: the ruleset learns of them here.
    for (const auto& t : temp_dirs_) {
      int fd = ::open(t.c_str(), O_PATH | O_CLOEXEC);
      if (fd < 0) return errno;
      e = allowFd(ruleset_.get(), fd, writeRights(LandlockABI()));
      ::close(fd);
      if (e != 0) return e;
    }
  }
  return 0;
}

int Confinement::Restrict() const noexcept {
  if (ruleset_) {
    // Without it the kernel refuses an unprivileged restriction; it also keeps set-user-ID programs from
    // regaining what the ruleset takes away.
    if (opts_.ReadOnly && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) {
      if (errno != EPERM) return errno;
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
      if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
    }
  }
  if (filter_ != nullptr) {
    sock_fprog prog{static_cast<unsigned short>(filter_->size()), const_cast<sock_filter*>(filter_->data())};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      if (errno != EACCES) return errno;
      if (!filter_optional_) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
        if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
      }
    }
  }
  return 0;
}

void Confinement::RunInit(int status_write, int alive_read, int start_report) const noexcept {
  closeAllBut({status_write, alive_read, start_report, ruleset_.get()});
  // What the command may see of this copy of the program, it may not read.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Ends with the child that waits for it; that child may already be gone.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  pollfd alive{alive_read, POLLIN, 0};
  if (::poll(&alive, 1, 0) != 0) ::_exit(127);
  if (int e = MountPrivate()) {
    writeMessage(status_write, kFailed, e);
    ::_exit(0);
  }
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) {
    writeMessage(status_write, kFailed, errno);
    ::_exit(0);
  }
  pid_t command = rawFork();
  if (command < 0) {
    writeMessage(status_write, kFailed, errno);
    ::_exit(0);
  }
  if (command == 0) return;  // the command: back to the caller, to restrict itself and run
  ::close(started[1]);
  char c;
  // Ends when the command's program runs (the pipe closes on exec) or its start has failed and been reported.
  while (::read(started[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  ::close(start_report);
  writeMessage(status_write, kStarted, 0);
  for (;;) {
    int status = 0;
    pid_t p = ::waitpid(-1, &status, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p == command) writeMessage(status_write, kExited, status);
    // With the command gone, so is the namespace: what it left behind ends with this process.
    if (p < 0 || p == command) ::_exit(0);
  }
}

int Confinement::Apply(int start_report) const noexcept {
  if (opts_.ParentDeathSignal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, opts_.ParentDeathSignal) != 0) return errno;
    // The parent may have ended before the request: then nobody would send the signal.
    if (::getppid() != parent_) ::_exit(127);
  }
  if (int e = EnterNamespaces()) return e;
  if (!private_) return Restrict();

  int status[2], alive[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return errno;
  if (::pipe2(alive, O_CLOEXEC) != 0) return errno;
  pid_t init = rawFork();
  if (init < 0) return errno;
  if (init == 0) {
    ::close(status[0]);
    ::close(alive[1]);
    RunInit(status[1], alive[0], start_report);
    // Only the command comes back here.
    ::close(status[1]);
    ::close(alive[0]);
    return Restrict();
  }
  closeAllBut({status[0], alive[1], start_report});
  ::prctl(PR_SET_DUMPABLE, 0);
  for (;;) {
    int msg[2];
    if (readFull(status[0], msg, sizeof msg) != sizeof msg) {
      waitFor(init);
      endLike(SIGKILL);  // killed before it could report: so was the command
    }
    if (msg[0] == kFailed) {
      waitFor(init);
      return msg[1];
    }
    if (msg[0] == kStarted) {
      ::close(start_report);
      continue;
    }
    waitFor(init);
    endLike(msg[1]);
  }
}

}  // namespace skarnolith::process
