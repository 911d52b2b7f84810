// Helpers shared by the tests: temporary directories, scoped environment variables, running programs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace skarnolith::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (creating parent directories) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes dir the working directory for the scope, then goes back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

// A home and a workspace of their own, for tests of tools, turns, the application and the chat: HOME in a fresh
// directory, and every variable that would change the permission mode or the writable roots unset.
struct IsolatedWorkspace {
  TempDir home;
  ScopedEnv env_home{"HOME", home.path()};
  ScopedEnv env_unset[6] = {{"skarnolith_permission_mode", std::nullopt},  {"SKARNOLITH_PERMISSION_MODE", std::nullopt},
                            {"QUILLFEN_CLI_PERMISSION_MODE", std::nullopt}, {"skarnolith_writable_roots", std::nullopt},
                            {"SKARNOLITH_WRITABLE_ROOTS", std::nullopt},    {"QUILLFEN_CLI_WRITABLE_ROOTS", std::nullopt}};
  TempDir work;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// This process's environment with extra entries: "NAME=value" replaces or adds NAME, "NAME" alone removes it.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra);

// Runs argv with extra environment entries ("NAME=value") and optional standard input; waits for it.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         const std::string& input = "", const std::string& cwd = "");

// The source tree and the program under test, from the environment the test runner sets.
std::string SourceDir();
std::string ProgramPath();
std::string BuildDir();

std::string ReadFileOrEmpty(const std::string& path);
void RemoveAll(const std::string& path);

}  // namespace skarnolith::testing
