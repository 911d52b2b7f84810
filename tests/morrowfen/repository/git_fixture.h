// Repositories written by the real git for the reader tests: a history with edits that pack into deltas, an
// annotated tag, a symbolic link, an executable and a submodule entry.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace morrowfen::testing {

// git with a fixed identity and clock and no user or system configuration.
inline skarnolith::testing::CommandResult Git(const std::string& dir, std::vector<std::string> args,
                                              const std::string& input = "") {
  args.insert(args.begin(), "git");
  return skarnolith::testing::RunCommand(
      args,
      {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Ada Lovelace",
       "GIT_AUTHOR_EMAIL=ada@example.com", "GIT_COMMITTER_NAME=Ada Lovelace", "GIT_COMMITTER_EMAIL=ada@example.com",
       "GIT_AUTHOR_DATE=1700000000 +0100", "GIT_COMMITTER_DATE=1700000000 +0100", "LC_ALL=C"},
      input, dir);
}

inline std::string MustGit(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  auto r = Git(dir, args, input);
  EXPECT_EQ(r.status, 0) << "git " << args.front() << ": " << r.err;
  return r.out;
}

// A repository in dir/.git with `commits` commits on main; returns the tip.
inline std::string MakeHistory(const skarnolith::testing::TempDir& dir, int commits) {
  const std::string& d = dir.path();
  MustGit(d, {"init", "-q", "-b", "main"});
  std::string body;
  for (int i = 0; i < 300; ++i) body += "line " + std::to_string(i) + " of a file that changes a little each time\n";
  for (int c = 0; c < commits; ++c) {
    body.insert(static_cast<size_t>(c * 97 % static_cast<int>(body.size())), "edit " + std::to_string(c) + "\n");
    dir.Write("big.txt", body);
    dir.Write("dir/sub/small.txt", "small " + std::to_string(c % 3) + "\n");
    dir.Write("dir/other.txt", body.substr(0, 2000) + std::to_string(c));
    MustGit(d, {"add", "-A"});
    MustGit(d, {"commit", "-q", "-m", "commit " + std::to_string(c) + "\n\nbody of the message\n"});
  }
  dir.Write("run.sh", "#!/bin/sh\necho hi\n");
  MustGit(d, {"add", "run.sh"});
  MustGit(d, {"update-index", "--chmod=+x", "run.sh"});
  MustGit(d, {"symbolic-ref", "HEAD", "refs/heads/main"});
  // A symbolic link and a submodule entry that names a commit this repository does not have.
  MustGit(d, {"update-index", "--add", "--cacheinfo", "120000," + MustGit(d, {"hash-object", "-w", "--stdin"}, "big.txt").substr(0, 40) + ",link"});
  MustGit(d, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, 'e') + ",module"});
  MustGit(d, {"commit", "-q", "-m", "links"});
  MustGit(d, {"tag", "-a", "-m", "release one", "v1"});
  MustGit(d, {"tag", "light", "HEAD~2"});
  return MustGit(d, {"rev-parse", "HEAD"}).substr(0, 40);
}

struct GitObject {
  std::string type;
  std::string data;
};

// Every object of the repository as `git cat-file --batch-all-objects --batch` prints it.
inline std::map<std::string, GitObject> AllObjects(const std::string& dir) {
  std::string out = MustGit(dir, {"cat-file", "--batch-all-objects", "--batch"});
  std::map<std::string, GitObject> objects;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string header = out.substr(pos, nl - pos);
    size_t s1 = header.find(' '), s2 = header.rfind(' ');
    size_t size = std::stoul(header.substr(s2 + 1));
    objects[header.substr(0, s1)] = {header.substr(s1 + 1, s2 - s1 - 1), out.substr(nl + 1, size)};
    pos = nl + 1 + size + 1;
  }
  return objects;
}

}  // namespace morrowfen::testing
