/*
 * Provides scoped changes to the file system, environment and working directory, and runs programs
 * to completion. Each scope object records the old state in its constructor and puts it back in
 * its destructor, so nested scopes must end in reverse order. RunCommand builds the child's
 * environment with MergedEnv, feeds and drains its pipes from a single poll loop, then collects
 * the exit status.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace skarnolith::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/skarnolith-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve links in the temporary base so that tests compare canonical paths.
  path_ = std::filesystem::canonical(buf.data()).string();
}

TempDir::~TempDir() { RemoveAll(path_); }

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = Join(rel);
  // Opening a file does not create its directories: ".aws/config" needs ".aws" first.
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  // The temporary stream is flushed and closed at the end of this statement, before the path is
  // returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

void RemoveAll(const std::string& path) {
  // The error_code overloads keep file system errors from throwing, which matters because
  // destructors call this.
  std::error_code ec;
  // Make everything writable first so that tests of unreadable directories clean up after themselves.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // chmod follows links, so a link is skipped to leave its target outside the tree unchanged.
    // The mode changes before the iterator advances, which is when it enters the directory.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path.c_str(), 0700);
  std::filesystem::remove_all(path, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied before setenv can invalidate the pointer. A variable that was set but
  // empty is kept as an empty string and restored so, not unset.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
}

ScopedCwd::~ScopedCwd() { (void)!::chdir(old_.c_str()); }

// Works on a copy and leaves this process's environment alone. With A=1 and B=2 set, extra {"A=3",
// "B"} gives A=3 and no B.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    // Whole names are compared, so an entry for HOME does not drop HOMEPAGE.
    for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
    if (!replaced) out.push_back(entry);
  }
  for (const auto& x : extra) {
    if (x.find('=') != std::string::npos) out.push_back(x);  // "NAME" alone removes NAME
  }
  return out;
}

// All three pipes are served in one loop, because writing all input before reading could leave
// both processes blocked on full pipes. If the program cannot be started, status stays -1 and err
// holds the system's message.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input, const std::string& cwd) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<std::string> envs = MergedEnv(env);
  std::vector<char*> cargv, cenv;
  // The arrays point into argv and envs, so both must stay unchanged until the spawn returns.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  CommandResult res;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    res.err = std::strerror(rc);
    return res;
  }
  size_t written = 0;
  // With nothing to send, closing at once lets a child that reads standard input see end of file.
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  // A write then takes only what fits instead of blocking while the child waits for its output to
  // be read.
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    nfds_t n = in[1] >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0) continue;
    char buf[65536];
    auto drain = [&](int idx, int fd, std::string& dst, bool& open) {
      // A closed pipe with no data left may report only POLLHUP; the read then returns 0 and marks
      // the stream finished.
      if (!open || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        open = false;
      } else {
        dst.append(buf, static_cast<size_t>(r));
      }
    };
    drain(0, out[0], res.out, out_open);
    drain(1, err[0], res.err, err_open);
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in[1], input.data() + written, input.size() - written);
      // If the first write takes 65,536 of 100,000 bytes, the next one starts there and has 34,464
      // left. Closing after the last byte tells the child that the input is complete.
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 || written >= input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3, while death by SIGKILL, signal 9, gives 137.
  res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

// The environment variable wins over the default fixed at build time, and one set to an empty
// string still counts. ProgramPath and BuildDir follow the same rule.
std::string SourceDir() {
  const char* s = std::getenv("SKARNOLITH_SOURCE_DIR");
  return s != nullptr ? s : SKARNOLITH_SOURCE_DIR_DEFAULT;
}

std::string ProgramPath() {
  const char* s = std::getenv("SKARNOLITH_BINARY");
  return s != nullptr ? s : SKARNOLITH_BINARY_DEFAULT;
}

std::string BuildDir() {
  const char* s = std::getenv("SKARNOLITH_BUILD_DIR");
  return s != nullptr ? s : SKARNOLITH_BUILD_DIR_DEFAULT;
}

// A file that cannot be opened gives an empty string, so callers cannot tell it from an empty
// file.
std::string ReadFileOrEmpty(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace skarnolith::testing
