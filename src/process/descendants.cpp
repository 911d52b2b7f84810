#include "process/descendants.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <thread>

#include "platform/files.h"

namespace skarnolith::process {

namespace {

// The parent of pid from /proc/<pid>/stat; 0 when it cannot be read (the process has gone) or it is a zombie.
pid_t liveParent(pid_t pid) {
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  // The command name is in parentheses and may hold anything: the fields that matter follow the last ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z' || state == 'X') return 0;
  return ppid;
}

// False when this process has no child at all, running or ended: then it has no descendant either (an orphan
// comes back to this process), and a program that started nothing ends without reading all of /proc.
bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

void reapChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

bool BecomeSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }

std::vector<pid_t> Descendants() {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid <= 0) continue;
      if (pid_t ppid = liveParent(static_cast<pid_t>(pid)); ppid > 0) children.emplace(ppid, static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

size_t EndDescendants(std::chrono::milliseconds grace) {
  if (!hasChildren()) return 0;
  auto first = Descendants();
  for (pid_t p : first) ::kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    reapChildren();
    if (Descendants().empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What is left (also what was started meanwhile) is killed; a few rounds catch forks in flight.
  for (int round = 0; round < 10; ++round) {
    auto left = Descendants();
    if (left.empty()) break;
    for (pid_t p : left) ::kill(p, SIGKILL);
    for (int i = 0; i < 100 && !Descendants().empty(); ++i) {
      reapChildren();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  reapChildren();
  return first.size();
}

}  // namespace skarnolith::process
