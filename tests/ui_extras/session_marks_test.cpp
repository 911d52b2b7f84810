// What the saved session says about a chat that ended mid-turn: a cut-off answer carries the interruption line Esc
// gives it, and prompts still queued are saved as not sent (their text kept in the history for Up).
#include "session/session.h"
#include "ui_extras/model_fixture.h"

namespace skarnolith::ui {
namespace {

using model::EntryKind;
using model::TranscriptEntry;
using SessionMarks = extras::ModelFixture;

std::vector<TranscriptEntry> Saved(const std::string& id) {
  auto s = session::Load(id);
  EXPECT_TRUE(s) << s.error().message();
  return s ? s->Transcript : std::vector<TranscriptEntry>{};
}

TEST_F(SessionMarks, CtrlCMidAnswerSavesTheCutOffAnswerWithTheInterruptionLine) {
  bool cancelled = false;
  P().running() = true;  // a turn streams its answer
  P().setCancel([&] { cancelled = true; });
  m->Update(DeltaMsg{"Partial ans"});
  EXPECT_TRUE(Key("ctrl+c"));
  EXPECT_TRUE(cancelled);
  auto saved = Saved(app->SessionID);
  ASSERT_GE(saved.size(), 2u);
  EXPECT_EQ(saved[saved.size() - 2].Kind, EntryKind::Assistant);
  EXPECT_EQ(saved[saved.size() - 2].Text, "Partial ans");
  EXPECT_EQ(saved.back(), (TranscriptEntry{EntryKind::Status, kInterruptedText, false}));

  // Quitting while idle adds nothing.
  P().running() = false;
  size_t before = P().entries().size();
  EXPECT_TRUE(Key("ctrl+c"));
  EXPECT_EQ(P().entries().size(), before);
}

TEST_F(SessionMarks, PromptsStillQueuedAreSavedAsNotSent) {
  P().running() = true;
  Slash("first later");
  Slash("second later");
  ASSERT_EQ(P().queued(), (std::vector<std::string>{"first later", "second later"}));
  EXPECT_TRUE(Key("ctrl+c"));
  auto s = session::Load(app->SessionID);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> notSent;
  for (const auto& e : s->Transcript) {
    EXPECT_NE(e.Kind, EntryKind::Queued) << e.Text;
    if (e.Kind == EntryKind::Status && e.Text.starts_with("Not sent: ")) notSent.push_back(e.Text);
  }
  EXPECT_EQ(notSent, (std::vector<std::string>{"Not sent: first later", "Not sent: second later"}));
  EXPECT_EQ(s->History, (std::vector<std::string>{"first later", "second later"}));

  // A session saved before this mark existed shows its queued prompts as not sent too.
  session::SessionSnapshot old;
  old.SessionID = app->SessionID;
  old.Transcript = {{EntryKind::User, "hi", false}, {EntryKind::Queued, "later" + std::string(kQueuedSuffix), false}};
  old.History = {"hi", "later"};
  Model resumed(*app, &old);
  auto& entries = ModelProbe{resumed}.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[1], (TranscriptEntry{EntryKind::Status, "Not sent: later", false}));
}

}  // namespace
}  // namespace skarnolith::ui
