// A workspace in a temporary directory with a configuration, a goal manager, a process manager and an executor
// whose approvers are plain functions recording what they were asked.
#pragma once

#include <gtest/gtest.h>

#include "config/config.h"
#include "goal/manager.h"
#include "platform/json.h"
#include "process/manager.h"
#include "security/policy.h"
#include "support/test_support.h"
#include "tools/executor.h"

namespace skarnolith::tools {

// The names of a list of tool declarations, in order.
inline std::vector<std::string> Names(const platform::Json& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s["name"]);
  return out;
}

class ToolsTest : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  testing::TempDir outside;
  model::Config cfg;
  goal::Manager goals{[](const std::optional<goal::State>&) { return platform::Status{}; }};
  process::Manager processes;
  std::vector<ApprovalRequest> asked;
  ApprovalDecision answer = ApprovalDecision::AllowOnce;
  platform::Context ctx = platform::Context::Background();

  void SetUp() override {
    cfg.APIKey = "k";
    cfg.TrustWorkspaceTools = true;  // the trust question has tests of its own
  }

  // The options of an executor for the workspace, whose profile gets the permission mode mode ("" for no
  // profile); with_approver: the user is asked through a function recording each request.
  ExecutorOptions Options(const std::string& mode = "", bool with_approver = true) {
    if (!mode.empty()) cfg.ProjectProfiles[work.path()].PermissionMode = mode;
    ExecutorOptions o;
    o.Goals = &goals;
    o.Config = &cfg;
    o.Policy = security::BuildPolicy(cfg, work.path());
    o.Processes = &processes;
    if (with_approver) {
      o.Approve = [this](const platform::Context&, const ApprovalRequest& r) -> platform::Result<ApprovalDecision> {
        asked.push_back(r);
        return answer;
      };
    }
    return o;
  }

  Executor Make(const std::string& mode = "", bool with_approver = true) {
    return Executor(Options(mode, with_approver));
  }

  static platform::Json Call(Executor& ex, const std::string& name, platform::Json args) {
    args["reason"] = "testing";
    std::string text = ex.Execute(platform::Context::Background(), model::ToolCall{"c1", name, args});
    auto j = platform::ParseJSON(text);
    EXPECT_TRUE(j) << text;
    return j ? *j : platform::Json();
  }
};

}  // namespace skarnolith::tools
