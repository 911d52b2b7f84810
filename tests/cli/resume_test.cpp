// resume's choices in process: which session, which directory, what is written back, with a stand-in console.
#include "cli/resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/files.h"
#include "session/session.h"
#include "support/test_support.h"

namespace skarnolith::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Each case gets a fresh HOME, so sessions saved by one test stay invisible to the next. Cases set
// terminal and answers, hand IO() to the function under test, then check the returned value, the
// labels in asked and the text read back by Printed. The members are built in declaration order,
// so home must stay above envHome, which takes its path.
class ResumeTest : public ::testing::Test {
 protected:
  TempDir home;
  TempDir work;  // the current directory of each case
  TempDir other;
  ScopedEnv envHome{"HOME", home.path()};
  // Captured while the fixture is constructed, before SetUp changes directory, so TearDown can
  // leave work before the TempDir members are destroyed.
  std::string startDir = *platform::CurrentDir();
  std::vector<std::string> answers;
  std::vector<std::string> asked;
  bool terminal = false;
  std::string printed;

  void SetUp() override { ASSERT_EQ(::chdir(work.path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(::chdir(startDir.c_str()), 0); }

  ResumeIO IO() {
    ResumeIO io;
    // Answers are used up from the front, one per question. Once they run out the reply is an
    // empty string, the same as pressing Enter, so a missing answer doesn't block the test; the
    // asked list is what reveals an extra question.
    io.Ask = [this](const std::string& label) {
      asked.push_back(label);
      std::string a = answers.empty() ? "" : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return a;
    };
    // Reads the fixture's flag at call time, so changing terminal after IO() still takes effect.
    io.IsTerminal = [this] { return terminal; };
    io.Out = std::tmpfile();
    return io;
  }
  // Call at most once per IO(), since it closes the stream. At most 4096 bytes come back; longer
  // output would be cut without an error.
  std::string Printed(const ResumeIO& io) {
    std::rewind(io.Out);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, io.Out);
    std::fclose(io.Out);
    return std::string(buf, n);
  }

  // Writes a session under the temporary HOME. A non-empty prompt becomes a single user entry, the
  // text the selection menu shows beside the id. The write is checked with EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  session::SessionSnapshot Save(const std::string& id, uint64_t updated, std::optional<std::string> cwd,
                              std::vector<std::string> history = {}, std::string prompt = "") {
    session::SessionSnapshot s;
    s.SessionID = id;
    s.UpdatedAtUnix = updated;
    s.CWD = cwd;
    s.CWDHistory = std::move(history);
    if (!prompt.empty()) s.Transcript.push_back({model::EntryKind::User, prompt, false});
    EXPECT_TRUE(session::Write(s).has_value());
    return s;
  }
  std::string FileText(const std::string& id) { return testing::ReadFileOrEmpty(*session::File(id)); }
};

// Three sessions belong to work and one to other, with update times out of saving order so that
// sorting is visible. Without arguments only the work sessions count and 300 wins; with --all the
// session at 400 wins. On a terminal an empty answer takes the first entry, and 3 takes the
// oldest.
TEST_F(ResumeTest, SessionSelection) {
  Save("aaaaaaaa-1111", 100, work.path(), {}, "oldest");
  Save("bbbbbbbb-2222", 300, work.path(), {}, "newest");
  Save("cccccccc-3333", 200, work.path(), {}, "middle");
  Save("dddddddd-4444", 400, other.path(), {}, "elsewhere");
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    std::vector<std::string> answers;
    std::string wantID, wantErr;
  } cases[] = {
      {{}, false, {}, "bbbbbbbb-2222", ""},
      {{"--all"}, false, {}, "dddddddd-4444", ""},
      {{}, true, {""}, "bbbbbbbb-2222", ""},
      {{}, true, {"3"}, "aaaaaaaa-1111", ""},
      {{}, true, {"0"}, "", "selection cancelled"},
      {{}, true, {"4"}, "", "selection cancelled"},
      {{}, true, {"two"}, "", "selection cancelled"},
      {{"cccccccc-3333"}, true, {}, "cccccccc-3333", ""},
      {{"--all", "--all"}, false, {}, "", "the argument '--all' cannot be used multiple times"},
      {{"a", "b"}, false, {}, "", "unexpected argument `b`"},
      {{"../x"}, false, {}, "", "invalid session id `../x`"},
  };
  for (const auto& c : cases) {
    terminal = c.terminal;
    answers = c.answers;
    auto s = SelectSession(c.args, IO());
    // A non-empty wantErr marks a case that must fail, and wantID is then not looked at.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(s) << c.wantErr;
      EXPECT_EQ(s.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->SessionID, c.wantID);
  }
  terminal = true;
  answers = {"2"};
  // The stream is kept in a named variable here because Printed has to read the same one that
  // SelectSession wrote to.
  auto io = IO();
  // The loop above left its own labels behind, and the comparison below expects exactly one.
  asked.clear();
  ASSERT_TRUE(SelectSession({}, io));
  EXPECT_EQ(Printed(io), "1) bbbbbbbb  newest\n2) cccccccc  middle\n3) aaaaaaaa  oldest\n");
  EXPECT_EQ(asked, std::vector<std::string>{"Resume session [1]: "});
}

// HOME holds no sessions here. The narrower search names the directory and suggests --all, while
// --all itself has nothing wider to offer.
TEST_F(ResumeTest, NothingToResume) {
  auto none = SelectSession({}, IO());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No saved sessions found for current workspace " + work.path() +
                                        ". Try `skarnolith resume --all`.");
  auto all = SelectSession({"--all"}, IO());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message(), "No saved sessions found.");
}

TEST_F(ResumeTest, DirectoryChoice) {
  // This path is never created, so it stands for a directory that was deleted after the session
  // was saved.
  std::string gone = work.Join("gone");
  session::SessionSnapshot s;
  s.SessionID = "s1";
  struct Case {
    std::optional<std::string> saved;
    std::vector<std::string> history;
    std::string cwd;
    bool terminal;
    std::vector<std::string> answers;
    std::string want, wantMenu, wantErr;
  } cases[] = {
      // Saved here: no question.
      {work.path(), {other.path()}, work.path(), true, {}, work.path(), "", ""},
      // Elsewhere with the saved directory still there: asked on a terminal, saved first, current last.
      {other.path(), {}, work.path(), true, {"2"}, work.path(),
       "1) " + other.path() + " (saved)\n2) " + work.path() + " (current)\n", ""},
      {other.path(), {}, work.path(), true, {""}, other.path(), "", ""},
      {other.path(), {}, work.path(), true, {"3"}, "", "", "selection cancelled"},
      {other.path(), {}, work.path(), false, {}, other.path(), "", ""},
      // The saved directory is gone and the current one is the only one left: no question.
      {gone, {gone}, work.path(), true, {}, work.path(), "", ""},
      {gone, {}, gone + "/x", false, {}, "", "", "session s1 has no usable workspace directories"},
  };
  for (const auto& c : cases) {
    s.CWD = c.saved;
    s.CWDHistory = c.history;
    terminal = c.terminal;
    answers = c.answers;
    asked.clear();
    auto io = IO();
    auto got = ChooseResumeCWD(s, c.cwd, io);
    // Read before the error check so that the stream is closed for failing cases as well.
    std::string menu = Printed(io);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
    // An empty wantMenu means the menu is not compared, not that nothing was printed.
    if (!c.wantMenu.empty()) {
      EXPECT_EQ(menu, c.wantMenu);
    }
    // One scripted answer stands for one expected question, so a case with no answers also proves
    // that none was asked. An answer of "" still counts as one.
    EXPECT_EQ(asked.size(), c.answers.size());
  }
}

TEST_F(ResumeTest, ChoiceIsRecordedAndEntered) {
  Save("here-1", 100, work.path(), {work.path()}, "p");
  // The whole file text is compared, so even a refreshed update time would show up as a change.
  std::string before = FileText("here-1");
  auto same = PrepareResume({"here-1"}, IO());
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(FileText("here-1"), before) << "resuming where it was saved changes nothing";

  Save("there-1", 100, other.path(), {other.path()}, "p");
  terminal = true;
  // The menu lists other as saved and work as current, so 2 picks work. The new directory is then
  // appended to the history after other, and the update time moves past 100.
  answers = {"2"};
  auto moved = PrepareResume({"there-1"}, IO());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*platform::CurrentDir(), work.path());
  auto reread = session::Load("there-1");
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->CWD, work.path());
  EXPECT_EQ(reread->CWDHistory, (std::vector<std::string>{other.path(), work.path()}));
  EXPECT_GT(reread->UpdatedAtUnix, 100u);
}

}  // namespace
}  // namespace skarnolith::cli
