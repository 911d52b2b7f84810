// A real Git repository on disk for the transport tests, driven through the git program.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace morrowfen::transport::testing {

// Git with a fixed identity and no user or system configuration.
inline skarnolith::testing::CommandResult Git(const std::string& dir, const std::vector<std::string>& args,
                                              const std::string& input = "",
                                              const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{"git", "-C", dir};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e{"PATH=" + skarnolith::testing::BuildDir() + "/tests:" + std::string(getenv("PATH")),
                             "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_AUTHOR_NAME=Tess",
                             "GIT_AUTHOR_EMAIL=tess@example.com", "GIT_COMMITTER_NAME=Tess",
                             "GIT_COMMITTER_EMAIL=tess@example.com", "GIT_AUTHOR_DATE=1700000000 +0000",
                             "GIT_COMMITTER_DATE=1700000000 +0000"};
  e.insert(e.end(), env.begin(), env.end());
  return skarnolith::testing::RunCommand(argv, e, input);
}

inline std::string GitOut(const std::string& dir, const std::vector<std::string>& args,
                          const std::string& input = "") {
  auto r = Git(dir, args, input);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// A repository with `commits` commits on main; every commit changes a few lines of a growing file, so packs made
// from it hold delta chains.
inline void MakeHistory(const skarnolith::testing::TempDir& tmp, const std::string& rel, int commits,
                        int firstCommit = 0) {
  std::string dir = tmp.Join(rel);
  if (firstCommit == 0) GitOut(tmp.path(), {"init", "-q", "-b", "main", rel});
  for (int i = firstCommit; i < firstCommit + commits; ++i) {
    std::string text;
    for (int line = 0; line < 200 + i; ++line) text += "line " + std::to_string(line * (line % 7 == i % 7 ? i : 1)) + "\n";
    tmp.Write(rel + "/notes.txt", text);
    tmp.Write(rel + "/dir/f" + std::to_string(i % 3) + ".txt", text.substr(0, 500 + i));
    GitOut(dir, {"add", "-A"});
    GitOut(dir, {"commit", "-q", "-m", "change " + std::to_string(i)});
  }
}

// Every object of the repository: id -> type.
inline std::map<std::string, std::string> AllObjects(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::string listing = GitOut(dir, {"cat-file", "--batch-all-objects", "--batch-check=%(objectname) %(objecttype)"});
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    std::string line = listing.substr(pos, nl - pos);
    pos = nl == std::string::npos ? listing.size() : nl + 1;
    if (line.size() > 41) out[line.substr(0, 40)] = line.substr(41);
  }
  return out;
}

}  // namespace morrowfen::transport::testing
