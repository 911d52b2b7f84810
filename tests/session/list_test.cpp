/*
 * Checks how saved sessions are listed: which files count, in what order they come, and what each
 * row shows. The listing tests put files into a private home, through Write or as raw text, and
 * then call List, while Dirs, Preview and Touch are tried on snapshots in memory. The last test
 * ties the listing to Load by decoding the same text in summary and full mode and demanding the
 * same verdict and the same row values.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "session/codec.h"
#include "session_test_support.h"

namespace skarnolith::session {
namespace {

using testing::SessionHome;
using testing::Snapshot;

// Keeps the order of the rows, so comparing ids checks the sorting as well.
std::vector<std::string> Ids(const std::vector<Summary>& rows) {
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r.SessionID);
  return ids;
}

TEST(SessionList, MissingDirectoryIsEmpty) {
  SessionHome home;
  // Nothing has been saved yet, so the sessions directory does not exist; that counts as an empty
  // list, not as a failure.
  auto rows = List(true, "/");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

TEST(SessionList, NewestFirstForTheWorkspaceOrAll) {
  SessionHome home;
  ASSERT_TRUE(Write(Snapshot("old", "/a", 100, "first prompt")));
  // Last saved in /b but with /a in its history, which is enough for it to be listed under /a.
  SessionSnapshot moved = Snapshot("moved", "/b", 300);
  moved.CWDHistory = {"/a", "/b"};
  ASSERT_TRUE(Write(moved));
  ASSERT_TRUE(Write(Snapshot("sub", "/a/sub", 200)));  // only in a subdirectory of /a

  auto mine = List(false, "/a");
  ASSERT_TRUE(mine);
  EXPECT_EQ(Ids(*mine), (std::vector<std::string>{"moved", "old"}));
  EXPECT_EQ((*mine)[1], (Summary{"old", 100, {"/a"}, "first prompt"}));
  // The saved directory comes first, then the history without it: /b with history /a, /b gives /b,
  // /a.
  EXPECT_EQ((*mine)[0].Dirs, (std::vector<std::string>{"/b", "/a"}));

  // When all sessions are asked for, the directory argument does not filter: times 300, 200 and
  // 100 give moved, sub, old.
  auto all = List(true, "/elsewhere");
  ASSERT_TRUE(all);
  EXPECT_EQ(Ids(*all), (std::vector<std::string>{"moved", "sub", "old"}));
  EXPECT_EQ(Ids(*List(false, "/a/")), std::vector<std::string>{});  // byte-for-byte comparison
}

TEST(SessionList, SkipsEveryFileThatDoesNotLoad) {
  SessionHome home;
  ASSERT_TRUE(Write(Snapshot("good", "/w", 5)));
  // A valid text to be cut in half below, so that only the cut can be what makes the file
  // unreadable.
  auto good_text = EncodeSnapshot(Snapshot("trunc", "/w", 6));
  ASSERT_TRUE(good_text);

  home.WriteRaw("damaged.json", R"({"session_id":"damaged",)");
  home.WriteRaw("empty.json", "");
  home.WriteRaw("foreign.json", R"({"name":"not a session"})");
  // A sound snapshot whose id does not match its file name.
  home.WriteRaw("mismatch.json", *EncodeSnapshot(Snapshot("good", "/w", 7)));
  home.WriteRaw("trunc.json", good_text->substr(0, good_text->size() / 2));
  home.WriteRaw("surrogate.json", R"({"session_id":"surrogate","cwd":"/w","bedrock_messages":[{"text":"\udc00"}]})");
  home.WriteRaw("wrongtype.json", R"({"session_id":"wrongtype","cwd":"/w","updated_at_unix":"soon"})");
  // Here the id does match the file name, so it is the space in the id that rules the file out.
  home.WriteRaw("bad id.json", *EncodeSnapshot(Snapshot("bad id", "/w", 8)));
  home.WriteRaw("badgoal.json", *EncodeSnapshot(Snapshot("badgoal", "/w", 9)));
  // The snapshot itself is fine; its broken goal file is enough to drop the session from the list.
  home.WriteRaw("badgoal.json.goal", "{");
  home.WriteRaw(".json", R"({"session_id":""})");
  // Complete snapshot text under a name without the .json ending. If it were read, "good" would be
  // listed twice or with a newer time.
  home.WriteRaw(".session-0123abcd", *EncodeSnapshot(Snapshot("good", "/w", 10)));
  // A null goal file is valid and means no goal, so the one good session must survive it.
  home.WriteRaw("good.json.goal", "null");
  home.WriteRaw("good.json.bak", "{}");
  std::filesystem::create_directory(home.Path("dir.json"));

  auto rows = List(false, "/w");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(Ids(*rows), std::vector<std::string>{"good"});
}

TEST(SessionDirs, SavedDirectoryFirstWithoutEmptiesOrRepeats) {
  SessionSnapshot s;
  s.CWD = "A";
  s.CWDHistory = {"B", "A", "", "B"};
  EXPECT_EQ(Dirs(s), (std::vector<std::string>{"A", "B"}));
  // An empty saved directory counts as none, so the history's own order shows: B, then A, with the
  // blank and the second B dropped.
  s.CWD = "";
  EXPECT_EQ(Dirs(s), (std::vector<std::string>{"B", "A"}));
  s.CWD.reset();
  s.CWDHistory.clear();
  EXPECT_TRUE(Dirs(s).empty());
}

TEST(SessionPreview, FirstNonBlankUserPromptCutAt72Characters) {
  using model::EntryKind;
  // One character in two bytes, which tells counting characters from counting bytes.
  std::string e_acute = "\xc3\xa9";
  std::string seventy_three_e;
  for (int i = 0; i < 73; ++i) seventy_three_e += e_acute;
  // 72 characters are 144 bytes here. A cut after 72 bytes would keep only 36 of them.
  std::string seventy_two_e = seventy_three_e.substr(0, 72 * e_acute.size());
  // Exactly 72 characters pass unchanged and the 73rd brings the dots. Entries that are not from
  // the user, or are blank, are passed over, and the chosen prompt is trimmed.
  struct Case {
    std::vector<model::TranscriptEntry> entries;
    std::string want;
  } cases[] = {
      {{{EntryKind::User, std::string(80, 'a'), false}}, std::string(72, 'a') + "..."},
      {{{EntryKind::User, std::string(72, 'a'), false}}, std::string(72, 'a')},
      {{{EntryKind::User, seventy_three_e, false}}, seventy_two_e + "..."},
      {{{EntryKind::Assistant, "not me", false}, {EntryKind::User, " \n ", false}, {EntryKind::User, "  yes  ", false}},
       "yes"},
      {{{EntryKind::Info, "info", false}}, "(no prompt preview)"},
      {{}, "(no prompt preview)"},
  };
  for (const auto& c : cases) {
    SessionSnapshot s;
    s.Transcript = c.entries;
    EXPECT_EQ(Preview(s), c.want);
  }
}

TEST(SessionTouch, SetsUpdateTimeToNow) {
  SessionSnapshot s;
  // The clock is read on both sides of the call, so the test holds even when the second changes in
  // between.
  auto before = static_cast<uint64_t>(std::time(nullptr));
  Touch(s);
  EXPECT_GE(s.UpdatedAtUnix, before);
  EXPECT_LE(s.UpdatedAtUnix, static_cast<uint64_t>(std::time(nullptr)));
}

// A listing reads files in summary mode; it must accept and refuse exactly the files Load accepts and refuses,
// and show the same row. Every truncation and a set of one-byte corruptions of a real file are tried.
TEST(SessionDecode, SummaryAndFullModesAgree) {
  // The prompt has outer spaces, quotes and a backslash, so both modes must agree on unescaping
  // and trimming too.
  SessionSnapshot s = Snapshot("agree", "/w", 42, "  the \"first\" prompt\\  ");
  s.Goal = goal::State{"g", "o", "active", 0, 1, 2, 3, 4};
  // Placed before the user's entry, so that the preview has something to skip.
  s.Transcript.insert(s.Transcript.begin(), {model::EntryKind::Info, "note", false});
  s.Usage = model::Usage{1, 2, 3, 4, 5, 6};
  auto text = EncodeSnapshot(s);
  ASSERT_TRUE(text);

  // A failed ASSERT leaves only this lambda, so the loops below go on with their remaining inputs.
  // When decoding fails, both modes must also give the same message.
  auto compare = [](const std::string& t) {
    auto full = DecodeSnapshot(t, DecodeMode::kFull);
    auto sum = DecodeSnapshot(t, DecodeMode::kSummary);
    ASSERT_EQ(full.has_value(), sum.has_value()) << t;
    if (!full) {
      EXPECT_EQ(full.error().message(), sum.error().message());
      return;
    }
    EXPECT_EQ(full->SessionID, sum->SessionID);
    EXPECT_EQ(full->UpdatedAtUnix, sum->UpdatedAtUnix);
    EXPECT_EQ(Dirs(*full), Dirs(*sum));
    EXPECT_EQ(Preview(*full), Preview(*sum));
    EXPECT_EQ(full->Goal, sum->Goal);
  };
  compare(*text);
  for (size_t n = 0; n < text->size(); ++n) compare(text->substr(0, n));
  // Offsets 0, 3, 6 and so on are overwritten in turn with characters that can end a string, close
  // a nesting level, alter a number or start an escape. Some results are still valid JSON, so
  // agreement is tested on accepted texts as well.
  for (size_t i = 0; i < text->size(); i += 3) {
    for (char c : {'"', '}', ']', '1', 'x', '\x01', '\\'}) {
      // Starts from the intact text each time, so one input carries one changed byte.
      std::string t = *text;
      t[i] = c;
      compare(t);
    }
  }
}

}  // namespace
}  // namespace skarnolith::session
