// The `git` command family and the helper scripts through which Git reaches this program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "gitremote/client.h"
#include "gitremote/origin.h"
#include "platform/files.h"
#include "platform/strings.h"

namespace skarnolith::gitremote {

using platform::Error;
using platform::Fail;

namespace {

// Single quotes for a POSIX shell, each quote inside written as '"'"'.
std::string shellQuote(std::string_view s) { return "'" + platform::ReplaceAll(s, "'", "'\"'\"'") + "'"; }

Status install() {
  std::string dir;
  if (const char* bin = std::getenv("SKARNOLITH_GIT_BIN"); bin && *bin) {
    dir = bin;
  } else {
    auto home = platform::HomeDir();
    if (!home) return Fail(home.error());
    dir = platform::JoinPath(platform::JoinPath(*home, ".local"), "bin");
  }
  if (auto st = platform::MkdirAll(dir, 0755); !st) return st;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return Fail(Error::FromErrno("locate the running program"));
  std::string program = platform::ReplaceAll(std::string_view(exe, static_cast<size_t>(n)), "\\", "/");
  const std::pair<const char*, const char*> helpers[] = {
      {"git-remote-skarnolith", "remote-helper"}, {"git-invite", "invite"}, {"git-revoke", "revoke"}};
  for (const auto& [file, sub] : helpers) {
    std::string path = platform::JoinPath(dir, file);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // an existing script is never replaced
      return Fail(Error::FromErrno("create " + path));
    }
    std::string script = fmt::format("#!/bin/sh\nexec {} git {} \"$@\"\n", shellQuote(program), sub);
    bool ok = ::write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    int saved = errno;
    ::fchmod(fd, 0755);
    ::close(fd);
    if (!ok) return Fail(Error::Sys(saved ? saved : EIO, "write " + path));
  }
  std::string msg = "Git helpers installed in " + dir + "; ensure it is on PATH.\n";
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

Status Run(const Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    return Fail(Error(
        "usage: skarnolith git <repos|create NAME|invite USER|revoke USER|whoami|enroll ID|remote-helper ...|install>"));
  }
  const std::string& cmd = args[0];
  if (cmd == "install") return install();
  auto id = Load();
  if (!id) return Fail(id.error());
  Client client{id->Endpoint, id->Key};
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "remote-helper") return client.Remote(ctx, rest);
  if (cmd == "gc") {
    if (rest.size() > 1 || (rest.size() == 1 && rest[0] != "--prune=now")) return Fail(Error("usage: skarnolith git gc [--prune=now]"));
    auto origin = OriginURL(ctx);
    if (!origin) return Fail(Error("current checkout needs a Skarnolith origin"));
    auto repo = Logical(*origin);
    if (!repo) return Fail(repo.error());
    return client.Repack(ctx, *repo, rest.size() == 1);
  }
  Json action;
  if (cmd == "repos" || cmd == "whoami") {
    if (!rest.empty()) return Fail(Error("unexpected arguments"));
    action = {{"action", cmd}};
  } else if (cmd == "invite" || cmd == "revoke") {
    if (rest.size() != 1) return Fail(Error("provide a username"));
    auto origin = OriginURL(ctx);
    if (!origin) return Fail(Error("current checkout needs a Skarnolith origin"));
    auto repo = Logical(*origin);
    if (!repo) return Fail(repo.error());
    action = {{"action", cmd}, {"repo", *repo}, {"user", rest[0]}};
  } else if (cmd == "create" || cmd == "enroll") {
    if (rest.size() != 1) return Fail(Error("provide a repository name or enrollment ID"));
    action = {{"action", cmd}, {cmd == "create" ? "name" : "id", rest[0]}};
  } else {
    return Fail(Error("unknown Git command"));
  }
  Json answer;
  if (auto st = client.Call(ctx, action, &answer); !st) return st;
  platform::JsonStyle style;
  style.Indent = 2;
  std::string out = platform::WriteJSON(answer, style) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace skarnolith::gitremote
