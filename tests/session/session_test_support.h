// A private home directory for session tests and a small snapshot to save.
#pragma once

#include <string>

#include "config/config.h"
#include "session/session.h"
#include "support/test_support.h"

namespace skarnolith::session::testing {

// Points HOME at a fresh directory for the test's scope.
class SessionHome {
 public:
  SessionHome() : env_("HOME", dir_.path()) {}
  std::string SessionsDir() const { return dir_.path() + "/.skarnolith/sessions"; }
  std::string Path(const std::string& name) const { return SessionsDir() + "/" + name; }
  std::string WriteRaw(const std::string& name, const std::string& content) const {
    return dir_.Write(".skarnolith/sessions/" + name, content);
  }

 private:
  skarnolith::testing::TempDir dir_;
  skarnolith::testing::ScopedEnv env_;
};

inline SessionSnapshot Snapshot(const std::string& id, const std::string& cwd, uint64_t updated,
                                const std::string& prompt = "hello") {
  SessionSnapshot s;
  s.SessionID = id;
  s.UpdatedAtUnix = updated;
  s.CWD = cwd;
  s.CWDHistory = {cwd};
  s.BedrockMessages = {R"({"role":"user","content":[{"text":"hello"}]})",
                       R"({"role":"assistant","content":[{"text":"hi"}]})"};
  s.Transcript = {{model::EntryKind::User, prompt, false}, {model::EntryKind::Assistant, "hi", false}};
  s.History = {prompt};
  return s;
}

}  // namespace skarnolith::session::testing
