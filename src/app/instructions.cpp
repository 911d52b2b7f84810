/*
 * Gathers the instruction files that apply to a workspace into one size-bounded text block. Paths
 * are collected from the farthest to the nearest, read with a cap, and dropped when blank. The
 * bound is then handed out backwards, from the nearest file, while the final text is put together
 * forwards, so priority for space and order of appearance run in opposite directions. The sections
 * and sent lists tie the two passes together by index.
 */
#include "app/instructions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace skarnolith::app {

namespace {

constexpr std::string_view kLead =
    "Project instructions from AGENTS.md files (the personal file first, the directory nearest the workspace last; "
    "a nearer file takes precedence where they differ):";

struct Found {
  std::string Path;
  std::string Text;
};

// Up to limit + 1 bytes of a regular file; nothing for a missing, linked or special file.
std::optional<std::string> readBounded(const std::string& path, size_t limit, bool followLinks) {
  // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the fstat check below
  // then rejects it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
  platform::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  // The extra byte shows that a file is too long: one of 40000 bytes yields 32769, which is over
  // the 32768 allowed, so it gets the cut note.
  out.resize(std::min<size_t>(static_cast<size_t>(st.st_size), limit) + 1);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat accepts a `.git` of whatever kind, including the plain file that a linked git worktree
  // has.
  return ::lstat(path.c_str(), &st) == 0;
}

// The directories whose AGENTS.md count, from the repository's top down to root.
std::vector<std::string> directories(const std::string& root) {
  std::vector<std::string> chain = {root};
  for (std::string dir = root; !exists(platform::JoinPath(dir, ".git"));) {
    std::string parent = platform::DirName(dir);
    // The filesystem root is its own parent, which ends the climb. With `.git` in /a, the
    // workspace /a/b/c gives /a, /a/b, /a/b/c.
    if (parent == dir) return {root};  // no repository: the workspace alone
    dir = parent;
    chain.push_back(dir);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::string section(const Found& f, std::string_view text, std::string_view note) {
  std::string out = "\n\n<instructions path=\"" + f.Path + "\">\n";
  out += text;
  if (!out.ends_with('\n')) out += '\n';
  out += note;
  out += "</instructions>";
  return out;
}

}  // namespace

std::string PersonalInstructionsFile() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return platform::JoinPath(platform::JoinPath(*home, ".skarnolith"), kInstructionsFile);
}

ProjectInstructions LoadProjectInstructions(const std::string& workspaceRoot, const std::string& personalFile) {
  std::vector<Found> found;  // farthest first
  if (!personalFile.empty()) {
    if (auto text = readBounded(personalFile, kInstructionsLimit, true)) found.push_back({personalFile, *text});
  }
  for (const std::string& dir : directories(workspaceRoot)) {
    std::string path = platform::JoinPath(dir, kInstructionsFile);
    if (auto text = readBounded(path, kInstructionsLimit, false)) found.push_back({path, *text});
  }
  // Blank files go before the bound is shared out, so they are neither sent nor listed in Files.
  std::erase_if(found, [](const Found& f) { return f.Text.find_first_not_of(" \t\r\n") == std::string::npos; });
  if (found.empty()) return {};

  // Nearest first, each file takes what is left of the bound; what does not fit is cut at a character boundary
  // and says so, and files past the bound are named, so the model knows what it did not see.
  std::vector<std::string> sections(found.size());
  std::vector<bool> sent(found.size(), false);
  size_t left = kInstructionsLimit;
  // With files of 20, 15 and 5 KiB, nearest first, the first is whole, the second is cut to about
  // 12 KiB and the third is only named.
  for (size_t i = found.size(); i-- > 0;) {
    const Found& f = found[i];
    std::string text = platform::ToValidUTF8(f.Text);
    if (text.size() <= left) {
      sections[i] = section(f, text, "");
      // Only file text counts against the bound; the lead, the tags and the notes come on top of
      // it.
      left -= text.size();
    } else if (left > 0) {
      size_t cut = platform::CutPoint(text, left);
      std::string note = "[Cut here: the instructions are limited to " + std::to_string(kInstructionsLimit / 1024) +
                         " KiB in all; the rest of this file was not sent.]\n";
      sections[i] = section(f, std::string_view(text).substr(0, cut), note);
      left = 0;
    } else {
      continue;
    }
    sent[i] = true;
  }

  ProjectInstructions out;
  out.Text = std::string(kLead);
  for (size_t i = 0; i < found.size(); ++i) {
    if (!sent[i]) {
      out.Text += "\n\n[Not sent, past the " + std::to_string(kInstructionsLimit / 1024) + " KiB limit: " +
                  found[i].Path + "]";
      continue;
    }
    out.Text += sections[i];
    out.Files.push_back(found[i].Path);
  }
  return out;
}

}  // namespace skarnolith::app
