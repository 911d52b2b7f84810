#include "process/keeper.h"

#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "platform/files.h"
#include "platform/strings.h"
#include "process/descendants.h"

namespace skarnolith::process {

using platform::Error;
using platform::Fail;
using platform::UniqueFd;

namespace {

// Requests from the program; each has one answer.
enum Request : int32_t { kLaunch = 1, kEnded = 2, kRelease = 3 };

// What an answer to kEnded says: kEnded is followed by the child's si_code and si_status, the others by an errno.
enum Ending : int32_t { kRunning = 0, kUnknown = 1 };

constexpr size_t kMaxFds = 8;                // a launch passes at most its directory, three streams and a channel
constexpr uint32_t kMaxMessage = 64 << 20;   // far above any argument list the kernel would take

// How long what runs below the keeper gets to end after a SIGTERM before it is killed.
constexpr std::chrono::milliseconds kGrace{300};

// A message: its length in 4 bytes, then 4-byte integers and length-prefixed strings.
class Writer {
 public:
  Writer() { body_.resize(4); }
  void Int(int32_t v) { body_.append(reinterpret_cast<const char*>(&v), sizeof v); }
  void Str(std::string_view s) {
    Int(static_cast<int32_t>(s.size()));
    body_.append(s);
  }
  void Strs(const std::vector<std::string>& v) {
    Int(static_cast<int32_t>(v.size()));
    for (const auto& s : v) Str(s);
  }
  // The message with its length in front.
  const std::string& Framed() {
    uint32_t n = static_cast<uint32_t>(body_.size() - 4);
    std::memcpy(body_.data(), &n, sizeof n);
    return body_;
  }

 private:
  std::string body_;
};

class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  int32_t Int() {
    int32_t v = 0;
    if (b_.size() < sizeof v) {
      ok_ = false;
      return 0;
    }
    std::memcpy(&v, b_.data(), sizeof v);
    b_.remove_prefix(sizeof v);
    return v;
  }
  std::string Str() {
    int32_t n = Int();
    if (n < 0 || static_cast<size_t>(n) > b_.size()) {
      ok_ = false;
      return {};
    }
    std::string s(b_.substr(0, static_cast<size_t>(n)));
    b_.remove_prefix(static_cast<size_t>(n));
    return s;
  }
  std::vector<std::string> Strs() {
    int32_t n = Int();
    std::vector<std::string> v;
    for (int32_t i = 0; i < n && ok_; ++i) v.push_back(Str());
    return v;
  }
  bool ok() const { return ok_; }

 private:
  std::string_view b_;
  bool ok_ = true;
};

// Sends a whole message, fds along with its first byte.
bool sendMessage(int sock, const std::string& framed, const std::vector<int>& fds) {
  size_t sent = 0;
  while (sent < framed.size()) {
    iovec iov{const_cast<char*>(framed.data() + sent), framed.size() - sent};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)]{};
    if (sent == 0 && !fds.empty()) {
      m.msg_control = control;
      m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n = ::sendmsg(sock, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Receives one message and the descriptors that came with it; false at the end of the socket or on an error.
bool receiveMessage(int sock, std::string& body, std::vector<UniqueFd>& fds) {
  uint32_t len = 0;
  size_t got = 0;
  while (got < sizeof len) {
    iovec iov{reinterpret_cast<char*>(&len) + got, sizeof len - got};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
    got += static_cast<size_t>(n);
  }
  if (len > kMaxMessage) return false;
  body.resize(len);
  got = 0;
  while (got < len) {
    ssize_t n = ::read(sock, body.data() + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// ---- The keeper's side.

class Keeper {
 public:
  explicit Keeper(int sock) : sock_(sock) {}

  [[noreturn]] void Serve(int signals) {
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {signals, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        EndAll();
      }
      if (fds[1].revents != 0) TakeSignals(signals);
      if (fds[0].revents != 0) {
        std::string body;
        std::vector<UniqueFd> passed;
        // The program has gone (or closed its end to say so): nothing below the keeper may outlive it.
        if (!receiveMessage(sock_, body, passed)) EndAll();
        Writer answer;
        Answer(body, passed, answer);
        if (!sendMessage(sock_, answer.Framed(), {})) EndAll();
      }
    }
  }

 private:
  void TakeSignals(int signals) {
    signalfd_siginfo info{};
    bool child = false;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        child = true;
      } else {
        EndAll();  // SIGTERM, SIGHUP, or the parent-death signal: the program is ending
      }
    }
    if (child) ReapOrphans();
  }

  // Reaps every child that has ended but the commands the program still holds: those stay until released, so
  // that their process-group numbers stay theirs.
  void ReapOrphans() {
    auto children = platform::ReadFile(fmt::format("/proc/self/task/{}/children", ::getpid()));
    if (!children) return;
    for (const auto& word : platform::Split(*children, " ")) {
      char* end = nullptr;
      long pid = std::strtol(word.c_str(), &end, 10);
      if (end == word.c_str() || pid <= 0 || commands_.count(static_cast<pid_t>(pid)) != 0) continue;
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }

  [[noreturn]] void EndAll() {
    EndDescendants(kGrace);
    ::_exit(0);
  }

  void Answer(const std::string& body, std::vector<UniqueFd>& passed, Writer& answer) {
    Reader r(body);
    int32_t kind = r.Int();
    if (kind == kLaunch) return Launch(r, passed, answer);
    pid_t pid = r.Int();
    if (kind == kEnded) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        answer.Int(kUnknown);
        answer.Int(errno);
      } else if (info.si_pid == 0) {
        answer.Int(kRunning);
        answer.Int(0);
      } else {
        answer.Int(kEnded);
        answer.Int(info.si_code);
        answer.Int(info.si_status);
      }
      return;
    }
    if (kind == kRelease) {
      // One that still runs is reaped with the orphans when it ends.
      commands_.erase(pid);
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
    answer.Int(0);
  }

  // Answers a launch with the command's pid, an errno and a message (the confinement's refusal).
  void Launch(Reader& r, std::vector<UniqueFd>& passed, Writer& answer) {
    auto fdAt = [&](int32_t i) { return i >= 0 && static_cast<size_t>(i) < passed.size() ? passed[i].get() : -1; };
    platform::LaunchRequest req;
    req.Path = r.Str();
    req.Argv = r.Strs();
    req.Env = r.Strs();
    for (int32_t n = r.Int(), i = 0; i < n && r.ok(); ++i) {
      platform::StreamAction a;
      a.Target = r.Int();
      int32_t from = r.Int();
      int32_t index = r.Int();
      a.From = index >= 0 ? fdAt(index) : from;
      a.Path = r.Str();
      a.Flags = r.Int();
      req.Streams.push_back(std::move(a));
    }
    req.NewSession = r.Int() != 0;
    req.Dir = fdAt(r.Int());
    ConfineOptions c;
    c.ReadOnly = r.Int() != 0;
    c.Offline = r.Int() != 0;
    c.PrivateTemp = r.Int() != 0;
    c.KeepPaths = r.Strs();
    c.ProxyChannel = fdAt(r.Int());
    c.ParentDeathSignal = r.Int();
    std::string workdir = r.Str();
    bool has_temp = r.Int() != 0;
    std::string temp = r.Str();
    if (!r.ok()) {
      answer.Int(0);
      answer.Int(EINVAL);
      answer.Str("");
      return;
    }
    // The temporary directory the confinement makes private is the program's of now.
    if (has_temp) {
      ::setenv("TMPDIR", temp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    auto confinement = Confinement::Prepare(c, workdir);
    if (!confinement) {
      answer.Int(0);
      answer.Int(0);
      answer.Str(confinement.error().message());
      return;
    }
    pid_t pid = -1;
    int e = platform::StartPrepared(req, [&](int report) { return confinement->Apply(report); }, &pid);
    answer.Int(e == 0 ? pid : 0);
    answer.Int(e);
    answer.Str("");
    if (e == 0) commands_.insert(pid);
  }

  int sock_;
  std::set<pid_t> commands_;  // started on request and not yet released
};

// Closes every descriptor above the standard streams but keep.
void closeAllBut(int a, int b) {
  int lo = std::min(a, b), hi = std::max(a, b);
  if (lo > 3) ::close_range(3, static_cast<unsigned>(lo) - 1, 0);
  if (hi > lo + 1) ::close_range(static_cast<unsigned>(lo) + 1, static_cast<unsigned>(hi) - 1, 0);
  ::close_range(static_cast<unsigned>(hi) + 1, ~0U, 0);
}

[[noreturn]] void runKeeper(UniqueFd sock, pid_t parent) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2}) {
    sigaddset(&mask, sig);
  }
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP}) sigaddset(&wanted, sig);
  int signals = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) ::_exit(0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Gone before the request: nobody would send the signal, and nobody needs the keeper.
  if (::getppid() != parent) ::_exit(0);
  ::prctl(PR_SET_NAME, "skarnolith-keep");
  // Out of the terminal's foreground group: a Ctrl-C or Ctrl-Z meant for the program does not reach it.
  ::setpgid(0, 0);
  BecomeSubreaper();
  closeAllBut(sock.get(), signals);
  Keeper(sock.get()).Serve(signals);
}

// ---- The program's side.

class Client {
 public:
  Client(UniqueFd sock, pid_t pid) : sock_(std::move(sock)), pid_(pid) {}

  // The answer to one request; an error once the keeper is gone.
  platform::Result<std::string> Call(const std::string& framed, const std::vector<int>& fds) {
    std::lock_guard lock(mu_);
    if (!sock_) return Fail("the command keeper has ended");
    std::string body;
    std::vector<UniqueFd> none;
    if (!sendMessage(sock_.get(), framed, fds) || !receiveMessage(sock_.get(), body, none)) {
      sock_.Reset();
      return Fail("the command keeper has ended");
    }
    return body;
  }

  bool Alive() {
    std::lock_guard lock(mu_);
    return sock_.valid();
  }

  void Stop() {
    std::lock_guard lock(mu_);
    if (!sock_ && pid_ <= 0) return;
    sock_.Reset();
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
    }
  }

 private:
  std::mutex mu_;
  UniqueFd sock_;
  pid_t pid_;
};

Client*& theKeeper() {
  static Client* keeper = nullptr;  // made once, before any thread, and kept for the life of the process
  return keeper;
}

class KeeperStart final : public platform::Launcher {
 public:
  KeeperStart(Client& client, ConfineOptions confine, std::string workdir, std::shared_ptr<UniqueFd> channel)
      : client_(client), confine_(std::move(confine)), workdir_(std::move(workdir)), channel_(std::move(channel)) {}

  platform::Result<pid_t> Launch(const platform::LaunchRequest& r) override {
    Writer w;
    std::vector<int> fds;
    auto pass = [&](int fd) {
      if (fd < 0) return -1;
      fds.push_back(fd);
      return static_cast<int>(fds.size() - 1);
    };
    w.Int(kLaunch);
    w.Str(r.Path);
    w.Strs(r.Argv);
    w.Strs(r.Env);
    w.Int(static_cast<int32_t>(r.Streams.size()));
    for (const auto& a : r.Streams) {
      w.Int(a.Target);
      // A descriptor of this process travels; one of the child's own streams is named as it is.
      bool ours = a.From > 2;
      w.Int(ours ? -1 : a.From);
      w.Int(ours ? pass(a.From) : -1);
      w.Str(a.Path);
      w.Int(a.Flags);
    }
    w.Int(r.NewSession ? 1 : 0);
    w.Int(pass(r.Dir));
    w.Int(confine_.ReadOnly ? 1 : 0);
    w.Int(confine_.Offline ? 1 : 0);
    w.Int(confine_.PrivateTemp ? 1 : 0);
    w.Strs(confine_.KeepPaths);
    w.Int(pass(confine_.ProxyChannel));
    w.Int(confine_.ParentDeathSignal);
    w.Str(workdir_);
    const char* temp = std::getenv("TMPDIR");
    w.Int(temp != nullptr ? 1 : 0);
    w.Str(temp != nullptr ? temp : "");
    auto answer = client_.Call(w.Framed(), fds);
    // The keeper holds its own copy of the channel until the command has started.
    channel_.reset();
    if (!answer) return Fail(answer.error());
    Reader rd(*answer);
    pid_t pid = rd.Int();
    int e = rd.Int();
    std::string refused = rd.Str();
    if (!rd.ok()) return Fail("the command keeper gave a malformed answer");
    if (!refused.empty()) return Fail(Error(std::move(refused)));
    if (e != 0) return Fail(Error::Sys(e, fmt::format("start {}", r.Path)));
    return pid;
  }

  platform::Result<platform::ExitStatus> Ended(pid_t pid) override {
    Writer w;
    w.Int(kEnded);
    w.Int(pid);
    auto answer = client_.Call(w.Framed(), {});
    if (!answer) return EndedHere(pid);
    Reader rd(*answer);
    int32_t ending = rd.Int();
    int32_t value = rd.Int();
    if (ending == kEnded) return platform::ExitStatus::FromWait(value, rd.Int());
    if (ending == kRunning) return Fail("wait: the command still runs");
    return Fail(Error::Sys(value, "wait"));
  }

  void Release(pid_t pid) override {
    Writer w;
    w.Int(kRelease);
    w.Int(pid);
    if (!client_.Call(w.Framed(), {})) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }

 private:
  // With the keeper gone, its children came back to this process (the subreaper): their status is read here.
  static platform::Result<platform::ExitStatus> EndedHere(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return platform::ExitStatus::FromWait(CLD_KILLED, SIGKILL);  // ended with the keeper
    }
    return platform::ExitStatus::FromWait(info.si_code, info.si_status);
  }

  Client& client_;
  ConfineOptions confine_;
  std::string workdir_;
  std::shared_ptr<UniqueFd> channel_;
};

}  // namespace

bool StartKeeper() {
  if (theKeeper() != nullptr) return true;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  UniqueFd ours(pair[0]), theirs(pair[1]);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ours.Reset();
    runKeeper(std::move(theirs), parent);
  }
  theKeeper() = new Client(std::move(ours), pid);
  return true;
}

void StopKeeper() {
  if (Client* k = theKeeper()) k->Stop();
}

std::shared_ptr<platform::Launcher> KeeperLauncher(const ConfineOptions& confine, const std::string& workdir,
                                                   std::shared_ptr<UniqueFd> channel) {
  Client* k = theKeeper();
  if (k == nullptr || !k->Alive()) return nullptr;
  return std::make_shared<KeeperStart>(*k, confine, workdir, std::move(channel));
}

}  // namespace skarnolith::process
