/*
 * Runs a helper server as a child process and keeps its output pipes from filling up. Start spawns
 * it, reads standard output up to the first line feed and takes the port from that line, then
 * leaves both output pipes to a background thread. That thread appends to output_ under mu_, which
 * Output also takes. Stop ends the process group, joins the thread and closes the remaining
 * descriptor, and both the destructor and a failed start rely on it.
 */
#include "support/fixture_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/test_support.h"

namespace skarnolith::testing {

using platform::Error;
using platform::Fail;

namespace {

// Upper bound on retained output; the oldest bytes are dropped first.
constexpr size_t kKeepOutput = 64 * 1024;


// "port 8080 ready" gives 8080, and a line without digits gives 0. The bound on n ends the loop
// after at most seven significant digits, so the int cannot overflow.
int FirstNumber(const std::string& line) {
  size_t i = line.find_first_of("0123456789");
  if (i == std::string::npos) return 0;
  int n = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && n < 1000000; ++i) n = n * 10 + (line[i] - '0');
  return n;
}

}  // namespace

platform::Result<std::unique_ptr<FixtureProcess>> FixtureProcess::Start(const std::vector<std::string>& argv,
                                                                        const std::vector<std::string>& env,
                                                                        std::chrono::seconds wait) {
  if (argv.empty()) return Fail("fixture: empty command");
  int in[2], out[2], err[2];
  // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited the write
  // end of its own standard input, closing our end would never give it end of file.
  if (pipe2(in, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  if (pipe2(err, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the child leads a new group whose id is its pid, so Stop can signal its
  // descendants without hitting the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  auto envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  std::unique_ptr<FixtureProcess> p(new FixtureProcess());
  int rc = posix_spawnp(&p->pid_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    // The pid is not meaningful after a failed spawn, and -1 keeps the destructor from signalling
    // it.
    p->pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return Fail(Error::Sys(rc, "start " + argv[0]));
  }
  // From here p owns these two descriptors. err_fd stays local and is closed either on the failure
  // path or by the drain thread.
  p->stdin_fd_ = in[1];
  p->out_fd_ = out[0];
  int err_fd = err[0];

  // Wait for the first line of standard output, keeping standard error drained meanwhile.
  std::string line, errtext;
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool out_open = true, err_open = true;
  while (out_open && line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll skips an entry with a negative descriptor, so a closed standard error does not wake the
    // loop again and again.
    pollfd fds[2] = {{p->out_fd_, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // An interrupted wait starts over with the time left until the fixed deadline, so signals
    // cannot extend it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    if (fds[1].revents != 0) {
      ssize_t r = ::read(err_fd, buf, sizeof buf);
      if (r <= 0) err_open = false;
      else errtext.append(buf, static_cast<size_t>(r));
      // With 65,000 bytes held and 4,096 added, the first 3,560 go and 65,536 stay.
      if (errtext.size() > kKeepOutput) errtext.erase(0, errtext.size() - kKeepOutput);
    }
    if (fds[0].revents != 0) {
      // One byte at a time up to the line feed, so that later output stays in the pipe for the drain thread.
      ssize_t r = ::read(p->out_fd_, buf, 1);
      if (r <= 0) out_open = false;
      else line.push_back(buf[0]);
    }
  }
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    ::close(err_fd);
    p->output_ = errtext;
    std::string what = out_open ? "did not announce its port in time" : "exited before announcing its port";
    std::string tail = errtext.size() > 2000 ? errtext.substr(errtext.size() - 2000) : errtext;
    // The drain thread has not started yet, so Stop has nothing to join here.
    p->Stop();
    return Fail(Error(fmt::format("fixture {} {}; its error output:\n{}", argv.back(), what, tail)));
  }
  p->first_line_ = line.substr(0, nl);
  p->port_ = FirstNumber(p->first_line_);
  // No lock is needed before the thread exists. Error output printed ahead of the announcement is
  // therefore part of Output too.
  p->output_ = errtext;
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and Stop joins the
  // thread before the object dies.
  FixtureProcess* self = p.get();
  p->drain_ = std::thread([self, err_fd] {
    bool out_open = true, err_open = true;
    // Ends once both pipes report end of file or an error, which needs every process holding a
    // write end to close it or exit.
    while (out_open || err_open) {
      pollfd fds[2] = {{out_open ? self->out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      char buf[8192];
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
          (i == 0 ? out_open : err_open) = false;
          continue;
        }
        std::lock_guard lock(self->mu_);
        self->output_.append(buf, static_cast<size_t>(r));
        if (self->output_.size() > kKeepOutput) self->output_.erase(0, self->output_.size() - kKeepOutput);
      }
    }
    ::close(err_fd);
  });
  return p;
}

FixtureProcess::~FixtureProcess() { Stop(); }

// Closing standard input comes first, so a child that watches it can leave by itself. Each step
// checks its handle and resets it, so a second call does nothing.
void FixtureProcess::Stop() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {  // up to about two seconds of grace
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR means there is no child left to wait for, so it counts as reaped
      // and the blocking wait below is skipped.
      reaped = r == pid_ || (r < 0 && errno != EINTR);
      if (!reaped) ::usleep(20000);
    }
    ::kill(-pid_, SIGKILL);  // whatever else of the group is left
    if (!reaped) {
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  // The join has to follow the kill, since the thread runs until the write ends close, and precede
  // closing out_fd_, which the thread still polls.
  if (drain_.joinable()) drain_.join();
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string FixtureProcess::URL(const std::string& scheme) const {
  return fmt::format("{}://127.0.0.1:{}", scheme, port_);
}

std::string FixtureProcess::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

std::string FixturePath(const std::string& name) { return SourceDir() + "/tests/fixtures/" + name; }

}  // namespace skarnolith::testing
