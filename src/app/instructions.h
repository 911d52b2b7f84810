// Project instructions: the AGENTS.md files that tell the model how a project builds, tests and is laid out. They
// travel as one extra system block after the mode's system prompt, so compaction never drops them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace skarnolith::app {

inline constexpr const char* kInstructionsFile = "AGENTS.md";
// The whole block is bounded: nearer files are kept whole first, farther ones cut or left out with a note.
inline constexpr size_t kInstructionsLimit = 32 * 1024;

struct ProjectInstructions {
  std::string Text;                // the system block; empty when no file was found
  std::vector<std::string> Files;  // the files sent, farthest first (the personal file, then the repository's top)
};

// The personal file (may be empty: none), then AGENTS.md in each directory from the repository's top (the nearest
// directory at or above workspaceRoot holding `.git`) down to workspaceRoot itself, nearest last. Without a
// repository only workspaceRoot is read. A checkout's file must be a regular file reached without a symbolic link
// at its last component: a link could send any file the user can read to the model.
ProjectInstructions LoadProjectInstructions(const std::string& workspaceRoot, const std::string& personalFile);

// ~/.skarnolith/AGENTS.md, or empty when the home directory is unknown.
std::string PersonalInstructionsFile();

}  // namespace skarnolith::app
