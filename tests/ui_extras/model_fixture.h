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

struct ModelProbe {
  Model& m;
  std::vector<model::TranscriptEntry>& entries() { return m.entries; }
  std::vector<std::string>& queued() { return m.queued; }
  std::vector<std::string>& history() { return m.history; }
  ui::composer& composer() { return m.composer; }
  bool& running() { return m.running; }
  int& permissionPrompt() { return m.permissionPrompt; }
  std::string& pendingGoal() { return m.pendingGoal; }
  std::optional<approvalState>& approval() { return m.approval; }
  int& approvalSelection() { return m.approvalSelection; }
  void setClock(Clock c) { m.clock = std::move(c); }
  void setCancel(std::function<void()> f) { m.cancel = std::move(f); }
};

namespace extras {

class ModelFixture : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  testing::ScopedCwd cwd{work.path()};
  model::Config cfg;
  agentbridge::ScriptedModel scripted;
  std::unique_ptr<app::App> app;
  std::unique_ptr<Model> m;
  std::mutex mu;
  std::deque<term::Msg> sent;
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));

  void SetUp() override {
    cfg.api_key = "k";
    app = app::App::New(cfg, {.StreamCall = scripted.transport()});
    m = std::make_unique<Model>(*app, nullptr);
    P().setClock([this] { return clock; });
    m->setProgram([this](term::Msg msg) {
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
  model::TranscriptEntry Last() { return P().entries().back(); }
  std::string Screen() { return term::StripANSI(m->View().content); }
};

}  // namespace extras
}  // namespace skarnolith::ui
