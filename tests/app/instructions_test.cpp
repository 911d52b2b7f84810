/*
 * Writes AGENTS.md files into a temporary tree, has LoadProjectInstructions gather them into one
 * block, and checks both the block and the list of files in it. The order runs from the personal
 * file through the repository top down to the workspace, so the nearest text comes last. Filling
 * the size limit works the other way round: the nearest file is kept first and farther ones give
 * way to a note. Blank files, links and FIFOs add nothing and raise no error.
 */
#include "app/instructions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace skarnolith::app {
namespace {

using testing::TempDir;

// Where each file's text starts in the block, or npos.
size_t At(const ProjectInstructions& p, const std::string& text) { return p.Text.find(text); }

TEST(ProjectInstructionsTest, EveryLevelFromTheRepositoryTopToTheWorkspaceNearestLast) {
  TempDir d;
  ::mkdir(d.Join("repo").c_str(), 0755);
  ::mkdir(d.Join("repo/.git").c_str(), 0755);
  std::string top = d.Write("repo/AGENTS.md", "top rules\n");
  d.Write("repo/pkg/lib/.keep", "");  // pkg has no file of its own
  std::string ws = d.Write("repo/pkg/lib/AGENTS.md", "lib rules");
  d.Write("AGENTS.md", "above the repository: never read");
  std::string personal = d.Write("home/AGENTS.md", "personal rules\n");

  ProjectInstructions p = LoadProjectInstructions(d.Join("repo/pkg/lib"), personal);
  EXPECT_EQ(p.Files, (std::vector<std::string>{personal, top, ws}));
  // This must hold before the order checks below: npos is the largest size_t, so a missing "lib
  // rules" would pass as the later position.
  ASSERT_NE(At(p, "<instructions path=\"" + ws + "\">\nlib rules\n</instructions>"), std::string::npos) << p.Text;
  EXPECT_LT(At(p, "personal rules"), At(p, "top rules"));
  EXPECT_LT(At(p, "top rules"), At(p, "lib rules"));
  EXPECT_EQ(At(p, "never read"), std::string::npos);
  EXPECT_EQ(p.Text.rfind("Project instructions from AGENTS.md files", 0), 0u);

  // Without a repository only the workspace's own file counts; a missing personal file is no error.
  EXPECT_EQ(LoadProjectInstructions(d.Join("repo/pkg/lib"), d.Join("home/none.md")).Files,
            (std::vector<std::string>{top, ws}));
  ::rmdir(d.Join("repo/.git").c_str());
  ProjectInstructions bare = LoadProjectInstructions(d.Join("repo/pkg/lib"), "");
  EXPECT_EQ(bare.Files, (std::vector<std::string>{ws}));
}

TEST(ProjectInstructionsTest, NothingFoundMeansNoBlockAtAll) {
  TempDir d;
  d.Write("AGENTS.md", " \n\t\n");  // blank files add nothing
  ProjectInstructions p = LoadProjectInstructions(d.path(), "");
  EXPECT_TRUE(p.Text.empty());
  EXPECT_TRUE(p.Files.empty());
}

TEST(ProjectInstructionsTest, ACheckoutCannotLinkOrBlockItsWayIn) {
  TempDir d;
  std::string secret = d.Write("outside/secret", "private key material");
  ::mkdir(d.Join("ws").c_str(), 0755);
  // Asserted, because a link that was not made would leave an empty folder and the next check
  // would pass without testing anything.
  ASSERT_EQ(::symlink(secret.c_str(), d.Join("ws/AGENTS.md").c_str()), 0);
  EXPECT_TRUE(LoadProjectInstructions(d.Join("ws"), "").Files.empty());
  // A FIFO never blocks the turn.
  ::mkdir(d.Join("fifo").c_str(), 0755);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test.
  ASSERT_EQ(::mkfifo(d.Join("fifo/AGENTS.md").c_str(), 0600), 0);
  EXPECT_TRUE(LoadProjectInstructions(d.Join("fifo"), "").Files.empty());
}

TEST(ProjectInstructionsTest, TheBoundKeepsNearerFilesAndSaysWhatWasLeftOut) {
  TempDir d;
  ::mkdir(d.Join(".git").c_str(), 0755);
  std::string top = d.Write("AGENTS.md", "far away text");
  // The two-byte character starts at byte kInstructionsLimit - 1, so a cut at exactly the limit
  // would keep its first byte and lose its second.
  std::string ws = d.Write("ws/AGENTS.md", std::string(kInstructionsLimit - 1, 'a') + "\xc3\xa9" + std::string(100, 'b'));
  std::string personal = d.Write("p/AGENTS.md", "personal");

  ProjectInstructions p = LoadProjectInstructions(d.Join("ws"), personal);
  EXPECT_EQ(p.Files, (std::vector<std::string>{ws}));
  EXPECT_NE(At(p, "[Cut here: the instructions are limited to 32 KiB in all; the rest of this file was not sent.]"),
            std::string::npos);
  EXPECT_NE(At(p, "[Not sent, past the 32 KiB limit: " + top + "]"), std::string::npos);
  EXPECT_NE(At(p, "[Not sent, past the 32 KiB limit: " + personal + "]"), std::string::npos);
  EXPECT_EQ(At(p, "far away text"), std::string::npos);
  EXPECT_EQ(At(p, "ab"), std::string::npos);  // cut before the character that would not fit whole
  EXPECT_EQ(At(p, "a\xc3"), std::string::npos);
  // The limit bounds the file text; the extra 1024 bytes leave room for the heading, the tags and
  // the notes about what was left out.
  EXPECT_LT(p.Text.size(), kInstructionsLimit + 1024);
}

}  // namespace
}  // namespace skarnolith::app
