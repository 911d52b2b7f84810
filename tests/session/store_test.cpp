/*
 * Checks saving and loading of single sessions: which ids are allowed, the exact text and
 * permissions of a saved file, and the message for each kind of bad file. A snapshot lives in
 * <id>.json and a separately written goal in <id>.json.goal, and Load merges the two. Tests either
 * go through Write and WriteGoal or plant raw text with SessionHome, then compare the file's bytes
 * or what Load returns. Each test has its own home directory, so the order of the tests does not
 * matter.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/json.h"
#include "platform/strings.h"
#include "session/codec.h"
#include "session_test_support.h"

namespace skarnolith::session {
namespace {

using skarnolith::testing::ReadFileOrEmpty;
using testing::SessionHome;
using testing::Snapshot;

// Success becomes an empty string, so one comparison checks both that a call failed and what it
// said.
std::string ErrText(const platform::Status& st) { return st ? "" : st.error().message(); }
template <typename T>
std::string ErrText(const platform::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(SessionID, OnlyLettersDigitsDashAndUnderscore) {
  SessionHome home;
  // File only builds the path; none of these sessions exists on disk.
  for (const char* ok : {"a", "A-b_9", "0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_TRUE(ValidateID(ok)) << ok;
    EXPECT_EQ(*File(ok), home.Path(std::string(ok) + ".json"));
  }
  // Dots, slashes, spaces, letters outside ASCII and even a trailing newline are refused. The
  // path, load and goal entry points must all give the same message, with the id quoted as it was
  // passed.
  for (const char* bad : {"", "a/b", "..", "../x", "a.b", "a b", "caf\xc3\xa9", "a\n", "/abs"}) {
    EXPECT_EQ(ErrText(File(bad)), fmt::format("invalid session id `{}`", bad));
    EXPECT_EQ(ErrText(Load(bad)), fmt::format("invalid session id `{}`", bad));
    EXPECT_EQ(ErrText(WriteGoal(bad, std::nullopt)), fmt::format("invalid session id `{}`", bad));
  }
}

TEST(SessionID, PathLikeIdIsRefusedBeforeReadingAnything) {
  SessionHome home;
  // A valid snapshot that a path-like id would reach if it were used as a path.
  SessionSnapshot s = Snapshot("x", "/w", 1);
  // The id inside the file equals the one asked for, so a mismatch cannot be what stops the load.
  // Only the check of the id itself can refuse it.
  s.SessionID = "../x";
  auto text = EncodeSnapshot(s);
  ASSERT_TRUE(text);
  // Lands one level above the sessions directory, exactly where an unchecked "../x" would lead.
  home.WriteRaw("../x.json", *text);
  EXPECT_EQ(ErrText(Load("../x")), "invalid session id `../x`");
}

TEST(SessionWrite, IndentedMembersInOrderWithEscapes) {
  SessionHome home;
  SessionSnapshot s;
  // The fourth value is 0, and the expected text below has no member for it, while the other zeros
  // are written out.
  s.Goal = goal::State{"g", "o", "active", 0, 0, 0, 0, 0};
  s.SessionID = "abc";
  s.UpdatedAtUnix = 17;
  s.CWD = "/w";
  s.CWDHistory = {"/w"};
  // Messages are held as raw JSON text and are re-indented on saving. An empty one is written as
  // null, which keeps the positions of the others.
  s.BedrockMessages = {R"({"role":"user","content":[{"text":"a<b"}]})", ""};
  s.Transcript = {{model::EntryKind::User, "hi & bye", false}};
  s.History = {"hi"};
  // The missing last count is written as null, unlike the two counts that are 0.
  s.Usage = model::Usage{1, 2, 3, 0, 0, std::nullopt};
  s.ContextBudget = {5, 6};
  s.CollaborationMode = "Plan";
  ASSERT_TRUE(Write(s));
  // The comparison is byte for byte, so the order of members, the two-space indent, the escapes
  // for < and &, and the lack of a final newline are all part of the file format.
  EXPECT_EQ(ReadFileOrEmpty(home.Path("abc.json")), R"({
  "goal": {
    "id": "g",
    "objective": "o",
    "status": "active",
    "tokens_used": 0,
    "time_used_millis": 0,
    "turns": 0,
    "updated_at": 0
  },
  "version": 1,
  "session_id": "abc",
  "updated_at_unix": 17,
  "cwd": "/w",
  "cwd_history": [
    "/w"
  ],
  "bedrock_messages": [
    {
      "role": "user",
      "content": [
        {
          "text": "a\u003cb"
        }
      ]
    },
    null
  ],
  "transcript": [
    {
      "kind": "User",
      "text": "hi \u0026 bye",
      "streaming": false
    }
  ],
  "history": [
    "hi"
  ],
  "usage": {
    "input_tokens": 1,
    "output_tokens": 2,
    "total_tokens": 3,
    "cache_read_input_tokens": 0,
    "cache_write_input_tokens": 0,
    "reasoning_tokens": null
  },
  "context_budget": {
    "known_tokens": 5,
    "last_estimate": 6
  },
  "collaboration_mode": "Plan"
})");
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("abc.json").c_str(), &st), 0);
  // The file must be readable and writable by its owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.SessionsDir().c_str(), &st), 0);
  // For the directory only the group and other bits are checked; the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(SessionWrite, EmptyListsAreWrittenAsEmptyLists) {
  SessionHome home;
  SessionSnapshot s;
  // Only the id is set. An unset goal has no member at all, whereas an unset directory and unset
  // usage are written as null.
  s.SessionID = "empty";
  ASSERT_TRUE(Write(s));
  EXPECT_EQ(ReadFileOrEmpty(home.Path("empty.json")),
            "{\n  \"version\": 1,\n  \"session_id\": \"empty\",\n  \"updated_at_unix\": 0,\n  \"cwd\": null,\n"
            "  \"cwd_history\": [],\n  \"bedrock_messages\": [],\n  \"transcript\": [],\n  \"history\": [],\n"
            "  \"usage\": null,\n  \"context_budget\": {\n    \"known_tokens\": 0,\n    \"last_estimate\": 0\n  },\n"
            "  \"collaboration_mode\": \"Default\"\n}");
}

TEST(SessionWrite, RoundTripsThroughLoad) {
  SessionHome home;
  // Holds a two-byte letter, angle brackets and U+2028, a line separator, all of which must come
  // back unchanged whether or not they are escaped in the file.
  SessionSnapshot s = Snapshot("round", "/w", 99, "caf\xc3\xa9 <x> \xe2\x80\xa8");
  // The fourth value is not 0 here, so this also checks that it is saved and read back.
  s.Goal = goal::State{"g", "obj", "paused", 10, 4, 1234, 2, 55};
  s.CWD.reset();
  // Irregular spacing checks that layout is not significant. The large number is the highest
  // unsigned 64-bit value, which a double cannot hold exactly, so passing numbers through floating
  // point would show.
  s.BedrockMessages.push_back(R"( { "role" : "user", "content" : [ { "toolResult" : { "toolUseId" : "t1",
      "status" : "success", "content" : [ { "json" : { "n" : 1.25, "big" : 18446744073709551615 } } ] } } ] } )");
  s.Transcript.push_back({model::EntryKind::Tool, "line1\nline2\t\"q\"", true});
  s.Usage = model::Usage{10, 20, 30, 40, 50, 60};
  s.ContextBudget = {7, 8};
  ASSERT_TRUE(Write(s));
  auto back = Load("round");
  ASSERT_TRUE(back) << back.error().message();
  // Checked before the loop, which indexes both lists by the same position.
  ASSERT_EQ(back->BedrockMessages.size(), s.BedrockMessages.size());
  for (size_t i = 0; i < s.BedrockMessages.size(); ++i) {
    // Messages come back re-indented but as the same JSON value.
    EXPECT_EQ(*platform::ParseJSON(back->BedrockMessages[i]), *platform::ParseJSON(s.BedrockMessages[i]));
  }
  // The message texts differ in layout after a save, so the originals are put back before the
  // snapshots are compared as a whole.
  back->BedrockMessages = s.BedrockMessages;
  EXPECT_EQ(*back, s);
}

TEST(SessionWrite, FailuresLeaveThePreviousFile) {
  SessionHome home;
  ASSERT_TRUE(Write(Snapshot("keep", "/w", 1)));
  std::string before = ReadFileOrEmpty(home.Path("keep.json"));

  SessionSnapshot bad = Snapshot("keep", "/w", 2);
  // Cut off in the middle, so this snapshot cannot be encoded, although the rest of it is fine.
  bad.BedrockMessages.push_back("{\"role\":");
  EXPECT_NE(ErrText(Write(bad)), "");
  EXPECT_EQ(ReadFileOrEmpty(home.Path("keep.json")), before);
  // The failed save must not leave a temporary file behind either.
  for (const auto& e : std::filesystem::directory_iterator(home.SessionsDir())) {
    EXPECT_EQ(e.path().filename(), "keep.json");
  }

  // A file where the sessions directory belongs: the system's error comes back unchanged.
  SessionHome blocked;
  // Creates only the parent, which leaves the name of the sessions directory free for a plain
  // file.
  std::filesystem::create_directories(std::filesystem::path(blocked.SessionsDir()).parent_path());
  // The temporary stream closes at the end of this statement, so the file is in place before Write
  // runs.
  std::ofstream(blocked.SessionsDir()) << "not a directory";
  EXPECT_EQ(ErrText(Write(Snapshot("s", "/w", 1))), fmt::format("mkdir {}: not a directory", blocked.SessionsDir()));
}

TEST(SessionWriteGoal, CompactJsonOrNull) {
  SessionHome home;
  // The values after the status are 0, 1, 2, 3 and 4. The 0 is left out, and the others become
  // tokens, time, turns and update time.
  ASSERT_TRUE(WriteGoal("s", goal::State{"g", "a&b", "active", 0, 1, 2, 3, 4}));
  EXPECT_EQ(ReadFileOrEmpty(home.Path("s.json.goal")),
            R"({"id":"g","objective":"a\u0026b","status":"active","tokens_used":1,"time_used_millis":2,"turns":3,"updated_at":4})");
  // Clearing a goal writes the word null and keeps the file, because a missing file means
  // something else to Load.
  ASSERT_TRUE(WriteGoal("s", std::nullopt));
  EXPECT_EQ(ReadFileOrEmpty(home.Path("s.json.goal")), "null");
}

TEST(SessionLoad, GoalFileOverridesSnapshotGoal) {
  SessionHome home;
  SessionSnapshot s = Snapshot("g", "/w", 1);
  // This goal stays in the snapshot file for the whole test, since only the goal file changes from
  // here on.
  s.Goal = goal::State{"old", "o", "active", 0, 0, 0, 0, 0};
  ASSERT_TRUE(Write(s));

  auto kept = Load("g");  // no goal file: the snapshot's goal stays
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->Goal);
  EXPECT_EQ(kept->Goal->ID, "old");

  goal::State newer{"new", "o2", "paused", 0, 5, 0, 1, 9};
  // The snapshot is not saved again, so the newer goal can only come from the goal file.
  ASSERT_TRUE(WriteGoal("g", newer));
  EXPECT_EQ(Load("g")->Goal, newer);

  // The snapshot still holds "old", so an empty goal after loading shows that null overrides it,
  // while a missing file would let it through.
  ASSERT_TRUE(WriteGoal("g", std::nullopt));
  auto cleared = Load("g");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Goal);

  // A damaged goal file fails the whole load; it does not fall back to the snapshot's goal.
  home.WriteRaw("g.json.goal", "{\"id\":");
  EXPECT_TRUE(ErrText(Load("g")).starts_with("parse goal: ")) << ErrText(Load("g"));

  // The broken file has to go first, as a directory cannot be created under a name in use.
  std::filesystem::remove(home.Path("g.json.goal"));
  std::filesystem::create_directory(home.Path("g.json.goal"));
  // Only a missing goal file is tolerated. Other read errors are passed on.
  EXPECT_EQ(ErrText(Load("g")), fmt::format("read {}: is a directory", home.Path("g.json.goal")));
}

TEST(SessionLoad, RefusesBadFilesWithTheirMessages) {
  SessionHome home;
  std::string p = home.Path("s1.json");
  EXPECT_EQ(ErrText(Load("s1")), fmt::format("read saved session {}: open {}: no such file or directory", p, p));

  // Each {} in an expected message stands for the file's path. Columns count from 1 and an early
  // end is reported just past the last byte: the text ending in ["a" has 33 bytes, so the error is
  // at column 34. Type errors name the member and, in a list, its index from 0. A missing id is
  // read as empty and then reported as a mismatch.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"", "parse {}: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
           "expected '[', '{', or a literal"},
      {"   \n", "parse {}: parse error at line 2, column 1: syntax error while parsing value - unexpected end of "
               "input; expected '[', '{', or a literal"},
      {R"({"session_id":"s1","history":["a")",
       "parse {}: parse error at line 1, column 34: syntax error while parsing array - unexpected end of input; "
       "expected ']'"},
      {R"({"session_id":"s1"} {})", "parse {}: parse error at line 1, column 21: syntax error while parsing value - "
                                    "unexpected '{'; expected end of input"},
      // An unpaired surrogate escape in a message is refused here as the listing and the parser refuse it.
      {R"({"session_id":"s1","bedrock_messages":[{"role":"user","content":[{"text":"\ud800"}]}]})",
       "parse {}: parse error at line 1, column 81: syntax error while parsing value - invalid string: surrogate "
       "U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'"},
      {"[]", "parse {}: expected a JSON object, found array"},
      {"null", "parse {}: expected a JSON object, found null"},
      {R"({"session_id":"s1","version":"1"})", "parse {}: version: expected an integer, found string"},
      {R"({"session_id":"s1","updated_at_unix":-3})", "parse {}: updated_at_unix: -3 is not an unsigned 64-bit integer"},
      {R"({"session_id":"s1","cwd_history":["a",2]})", "parse {}: cwd_history[1]: expected a string, found number"},
      {R"({"session_id":"s1","transcript":[{"kind":"User","streaming":"no"}]})",
       "parse {}: transcript[0].streaming: expected a boolean, found string"},
      {R"({"session_id":"s1","usage":{"input_tokens":true}})",
       "parse {}: usage.input_tokens: expected an unsigned integer, found boolean"},
      {R"({"session_id":"s1","bedrock_messages":{}})", "parse {}: bedrock_messages: expected a list, found object"},
      {R"({"session_id":"s1","goal":{"turns":"x"}})",
       "parse {}: goal member `turns`: expected an unsigned integer, found string"},
      {R"({"session_id":"s2"})", "session file {} contains mismatched session id `s2`"},
      {R"({"hello":"world"})", "session file {} contains mismatched session id ``"},
  };
  for (const auto& c : cases) {
    // Overwrites the same file each time, so the path and the requested id stay fixed.
    home.WriteRaw("s1.json", c.content);
    // The path is put in by plain text replacement, because some expected messages contain single
    // braces that a format string would reject.
    EXPECT_EQ(ErrText(Load("s1")), platform::ReplaceAll(c.error, "{}", p)) << c.content;
  }
}

TEST(SessionLoad, AcceptsAnyLayoutIgnoringUnknownAndNullMembers) {
  SessionHome home;
  // A null member is treated like an absent one, and an empty mode gives the default. Unknown
  // members are ignored both at the top level and inside an entry.
  home.WriteRaw("s.json", R"({"future":{"x":[1]},"session_id":"s","version":null,"cwd":null,"usage":null,
    "history":null,"collaboration_mode":"","transcript":[{"text":"t","kind":"Info","extra":1}],
    "bedrock_messages":[{"role":"user"},null]})");
  auto s = Load("s");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->CollaborationMode, "Default");
  EXPECT_FALSE(s->CWD);
  EXPECT_FALSE(s->Usage);
  ASSERT_EQ(s->Transcript.size(), 1u);
  EXPECT_EQ(s->Transcript[0].Kind, model::EntryKind::Info);
  // A null message is kept as the text null and not dropped, so the list keeps its length.
  EXPECT_EQ(s->BedrockMessages, (std::vector<std::string>{R"({"role":"user"})", "null"}));

  home.WriteRaw("p.json", R"({"session_id":"p","collaboration_mode":"Plan"})");
  EXPECT_EQ(Load("p")->CollaborationMode, "Plan");
}

TEST(SessionLoad, EntryOfAnUnknownKindIsKeptAndSavedBackAsItWas) {
  SessionHome home;
  // The second entry has a kind this code does not know. Refusing it would make the whole session
  // unreadable, so the original name is carried along beside the kind Other.
  home.WriteRaw("n.json", R"({"session_id":"n","transcript":[{"kind":"User","text":"hi"},
    {"kind":"Hologram","text":"from a newer version","streaming":false}]})");
  auto s = Load("n");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Transcript.size(), 2u);
  EXPECT_EQ(s->Transcript[1].Kind, model::EntryKind::Other);
  EXPECT_EQ(s->Transcript[1].OtherKind, "Hologram");
  EXPECT_EQ(s->Transcript[1].Text, "from a newer version");
  // The listing has to accept such an entry too, or the session could be loaded but not found.
  auto listed = List(true, "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Saves over the planted file, so the checks below read what Write produced: the kind's own name
  // must be there, not a general one for Other.
  ASSERT_TRUE(Write(*s));
  EXPECT_NE(ReadFileOrEmpty(home.Path("n.json")).find(R"("kind": "Hologram")"), std::string::npos);
  // The snapshot in memory came from the planted file and this one from the saved file, so
  // equality shows that a full cycle loses nothing in the transcript.
  EXPECT_EQ(Load("n")->Transcript, s->Transcript);
}

}  // namespace
}  // namespace skarnolith::session
