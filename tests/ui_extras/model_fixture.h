// A chat Model over a real application object whose model call is a scripted stand-in, with a fixed clock, a
// temporary home and workspace, for the slash command and approval tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <mutex>

#include "agentbridge/bridge_fixture.h"
#include "app/app.h"
#include "platform/files.h"
#include "support/test_support.h"
#include "ui/model.h"
#include "ui/term/text.h"

namespace skarnolith::ui {

// Gives tests direct access to the Model's fields. The accessors return references into the Model,
// not into the probe, so a temporary probe is enough and writes through them change the Model
// itself.
struct ModelProbe {
  Model& m;
  std::vector<model::TranscriptEntry>& entries() { return m.entries_; }
  std::vector<std::string>& queued() { return m.queued_; }
  std::vector<std::string>& history() { return m.history_; }
  ui::Composer& composer() { return m.composer_; }
  bool& running() { return m.running_; }
  int& permissionPrompt() { return m.permission_prompt_; }
  std::string& pendingGoal() { return m.pending_goal_; }
  std::optional<ApprovalState>& approval() { return m.approval_; }
  int& approvalSelection() { return m.approval_selection_; }
  void setClock(Clock c) { m.clock_ = std::move(c); }
  void setCancel(std::function<void()> f) { m.cancel_ = std::move(f); }
};

namespace extras {

class ModelFixture : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  // The base classes are built before the members, so the workspace path exists by the time this
  // uses it.
  testing::ScopedCwd cwd{work.path()};
  model::Config cfg;
  agentbridge::ScriptedModel scripted;
  // Must be declared before the Model: members are destroyed in reverse order, so the Model goes
  // before the app it was given.
  std::unique_ptr<app::App> app;
  std::unique_ptr<Model> m;
  std::mutex mu;
  std::deque<term::Msg> sent;
  // Stands still until a test advances it.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  void SetUp() override {
    cfg.APIKey = "k";
    app = app::App::New(cfg, {.StreamCall = scripted.transport()});
    m = std::make_unique<Model>(*app, nullptr);
    // Reads the member on each call, so "clock += ..." in a test takes effect at once.
    P().setClock([this] { return clock; });
    m->SetProgram([this](term::Msg msg) {
      // Messages may be posted from another thread, so access to the queue goes through the lock.
      std::lock_guard lock(mu);
      sent.push_back(std::move(msg));
    });
    m->Update(term::WindowSizeMsg{120, 40});
  }

  ModelProbe P() { return ModelProbe{*m}; }
  term::Cmd Key(const std::string& key, const std::string& text = "") { return m->Update(term::KeyMsg{key, text}); }
  // The command as the composer submits it.
  term::Cmd Slash(const std::string& text) {
    P().composer().SetValue(text);
    return Key("enter");
  }
  // Returns a copy. The transcript must not be empty, as back() on an empty vector is undefined.
  model::TranscriptEntry Last() { return P().entries().back(); }
  // Styling is stripped so that tests can search for plain text.
  std::string Screen() { return term::StripANSI(m->View().Content); }
};

}  // namespace extras
}  // namespace skarnolith::ui
