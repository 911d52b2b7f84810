// A workspace with an executor, a sink that records every callback as one line, and a scripted stand-in for the
// streaming model call that records each request.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agentbridge/turn.h"
#include "goal/manager.h"
#include "platform/json.h"
#include "process/manager.h"
#include "security/paths.h"
#include "security/policy.h"
#include "support/test_support.h"
#include "tools/executor.h"

namespace skarnolith::agentbridge {

using platform::Json;

inline Json J(std::string_view text) {
  auto j = platform::ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// Every callback as a line: "delta <text>", "reasoning <text>", "done", "message <text>", "call <name> <id>",
// "result <name> <id>", "info <text>", "debug <text>", "usage <input>/<output>".
class RecordingSink : public model::Sink {
 public:
  std::vector<std::string> lines;
  std::vector<std::string> results;  // result texts, in order
  std::function<void(const model::ToolCall&)> onResult;

  void AssistantDelta(const std::string& t) override { lines.push_back("delta " + t); }
  void ReasoningDelta(const std::string& t) override { lines.push_back("reasoning " + t); }
  void AssistantDone() override { lines.push_back("done"); }
  void AssistantMessage(const std::string& t) override { lines.push_back("message " + t); }
  void ToolCallStarted(const model::ToolCall& c) override { lines.push_back("call " + c.Name + " " + c.CallID); }
  void ToolResult(const model::ToolCall& c, const std::string& r) override {
    lines.push_back("result " + c.Name + " " + c.CallID);
    results.push_back(r);
    if (onResult) onResult(c);
  }
  void Info(const std::string& t) override { lines.push_back("info " + t); }
  void Debug(const std::string& t) override { lines.push_back("debug " + t); }
  void UsageReported(const model::Usage& u) override {
    lines.push_back(fmt::format("usage {}/{}", u.InputTokens, u.OutputTokens));
  }
};

// A Converse-shaped answer with these content blocks.
inline Json Answer(const Json& blocks, const Json& usage = J(R"({"inputTokens":10,"outputTokens":5})")) {
  return Json{{"output", {{"message", {{"role", "assistant"}, {"content", blocks}}}}},
              {"stopReason", "end_turn"},
              {"usage", usage}};
}
inline Json TextAnswer(const std::string& text) { return Answer(Json::array({Json{{"text", text}}})); }
inline Json ToolUse(const std::string& id, const std::string& name, Json input) {
  input["reason"] = "testing";
  return Json{{"toolUse", {{"toolUseId", id}, {"name", name}, {"input", std::move(input)}}}};
}

// Answers from a script in order, streaming each answer's text blocks to the text callback and its reasoning text
// to the reasoning callback; records the messages of every request.
class ScriptedModel {
 public:
  std::deque<platform::Result<Json>> answers;
  std::vector<Json> requests;
  std::function<void()> beforeAnswer;

  Transport transport() {
    return [this](const platform::Context& ctx, const Json& messages, const model::CollaborationMode&, const Json&,
                  const provider::DeltaCallback& onText,
                  const provider::DeltaCallback& onReasoning) -> platform::Result<Json> {
      requests.push_back(messages);
      if (beforeAnswer) beforeAnswer();
      if (auto err = ctx.Err()) return platform::Fail(*err);
      if (answers.empty()) return platform::Fail(platform::Error("no scripted answer left"));
      auto a = std::move(answers.front());
      answers.pop_front();
      if (!a) return a;
      for (const Json& b : (*a)["output"]["message"]["content"]) {
        if (b.contains("text") && onText) onText(b["text"].get<std::string>());
        if (b.contains("reasoningContent") && onReasoning && b["reasoningContent"].contains("reasoningText")) {
          onReasoning(b["reasoningContent"]["reasoningText"]["text"].get<std::string>());
        }
      }
      return a;
    };
  }
};

class BridgeTest : public ::testing::Test, protected testing::IsolatedWorkspace {
 protected:
  model::Config cfg;
  goal::Manager goals{[](const std::optional<goal::State>&) { return platform::Status{}; }};
  process::Manager processes;
  std::optional<tools::Executor> executor;  // made in SetUp
  RecordingSink sink;
  ScriptedModel model;
  model::ContextBudget budget;
  std::vector<Json> compacted;  // histories given to the compactor
  Json compactResult = J(R"([{"role":"user","content":[{"text":"[Context checkpoint]\nsummary"}]}])");
  platform::Context ctx = platform::Context::Background();

  void SetUp() override {
    cfg.APIKey = "k";
    executor.emplace(Options());
  }

  tools::ExecutorOptions Options() {
    tools::ExecutorOptions o;
    o.Goals = &goals;
    o.Config = &cfg;
    o.Policy = security::BuildPolicy(cfg, *security::CanonicalMissing(work.path()));
    o.Processes = &processes;
    return o;
  }

  Config TurnConfig(Json history = Json::array()) {
    Config c;
    c.ModelConfig = &cfg;
    c.SessionID = "s";
    c.Messages = std::move(history);
    c.Executor = &*executor;
    c.Sink = &sink;
    c.Transport = model.transport();
    c.Budget = &budget;
    c.Compactor = [this](const platform::Context&, const Json& messages,
                         const model::CollaborationMode&) -> platform::Result<provider::CompactionResult> {
      compacted.push_back(messages);
      model::Usage usage;
      usage.InputTokens = 7;
      usage.OutputTokens = 3;
      return provider::CompactionResult{compactResult, usage};
    };
    return c;
  }
};

}  // namespace skarnolith::agentbridge
