// The program's own time per model call, for histories of 10 to 10,000 messages: the model call itself is a
// stand-in that answers at once, so everything measured is the program's work around it (copying the history,
// seeding and repairing it, the request estimate, the catalogue, goal bookkeeping, storing the answer).
//
//   BM_FirstTurn:      the first user turn after a restore (one model call), which copies the history once.
//   BM_Turn:           a later user turn with one model call, through App::RunTurn.
//   BM_CallInTurn:     a later turn of ten model calls (nine answered with an unknown tool), per model call.
//   BM_Baseline:       one EstimateContextTokens plus one serialisation of the request body, the reference.
// Later turns run eight at a time on one application, so the history grows by at most 16 messages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "agentbridge/turn.h"
#include "app/app.h"
#include "platform/json.h"
#include "provider/context_budget.h"
#include "provider/converse_body.h"
#include "tools/catalogue.h"

namespace {

using skarnolith::platform::Json;
namespace app = skarnolith::app;
namespace model = skarnolith::model;

// A conversation of n messages in threes: a question, an answer with a tool request, the tool's result.
std::vector<std::string> History(int64_t n) {
  std::vector<std::string> out;
  for (int64_t i = 0; static_cast<int64_t>(out.size()) < n; ++i) {
    Json user = {{"role", "user"}, {"content", {{{"text", "Please look at directory " + std::to_string(i) + ": " + std::string(180, 'q')}}}}};
    Json assistant = {{"role", "assistant"},
                      {"content",
                       {{{"text", "Looking at it. " + std::string(80, 'a')}},
                        {{"toolUse",
                          {{"toolUseId", "t" + std::to_string(i)},
                           {"name", "exec_command"},
                           {"input", {{"cmd", "ls -la dir" + std::to_string(i)}, {"reason", "list it"}}}}}}}}};
    Json result = {{"role", "user"},
                   {"content",
                    {{{"toolResult",
                       {{"toolUseId", "t" + std::to_string(i)},
                        {"status", "success"},
                        {"content", {{{"json", {{"ok", true}, {"output", std::string(300, 'o')}}}}}}}}}}}};
    for (const Json* m : {&user, &assistant, &result}) {
      if (static_cast<int64_t>(out.size()) < n) out.push_back(skarnolith::platform::WriteJSON(*m));
    }
  }
  return out;
}

class NullSink : public model::Sink {
 public:
  void AssistantDelta(const std::string&) override {}
  void ReasoningDelta(const std::string&) override {}
  void AssistantDone() override {}
  void AssistantMessage(const std::string&) override {}
  void ToolCallStarted(const model::ToolCall&) override {}
  void ToolResult(const model::ToolCall&, const std::string&) override {}
  void Info(const std::string&) override {}
  void Debug(const std::string&) override {}
  void UsageReported(const model::Usage&) override {}
};

Json TextAnswer() {
  return Json{{"output", {{"message", {{"role", "assistant"}, {"content", {{{"text", "ok"}}}}}}}},
              {"stopReason", "end_turn"},
              {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}};
}

Json ToolAnswer(int i) {
  return Json{{"output",
               {{"message",
                 {{"role", "assistant"},
                  {"content", {{{"toolUse", {{"toolUseId", "u" + std::to_string(i)}, {"name", "no_such_tool"}, {"input", Json::object()}}}}}}}}}},
              {"stopReason", "tool_use"},
              {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}};
}

// Answers at once: the given number of tool requests, then text.
skarnolith::agentbridge::Transport Instant(int toolAnswers) {
  auto count = std::make_shared<int>(0);
  return [count, toolAnswers](const skarnolith::platform::Context&, const Json&, const model::CollaborationMode&,
                              const Json&, const skarnolith::provider::DeltaCallback& onText,
                              const skarnolith::provider::DeltaCallback&) -> skarnolith::platform::Result<Json> {
    int i = (*count)++;
    if (i % (toolAnswers + 1) < toolAnswers) return ToolAnswer(i);
    if (onText) onText("ok");
    return TextAnswer();
  };
}

struct Workspace {
  std::string dir;
  Workspace() {
    char tmpl[] = "/tmp/sk-app-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    setenv("HOME", dir.c_str(), 1);
    (void)!::chdir(dir.c_str());
  }
};

void RunTurns(benchmark::State& state, int toolAnswers, int turnsPerApp) {
  static Workspace ws;
  model::Config cfg;
  cfg.APIKey = "k";
  skarnolith::session::SessionSnapshot snap;
  snap.SessionID = "bench";
  snap.BedrockMessages = History(state.range(0));
  NullSink sink;
  auto ctx = skarnolith::platform::Context::Background();
  std::unique_ptr<app::App> a;
  int turns = 0;
  auto fresh = [&] {
    a.reset();
    a = app::App::Restore(cfg, snap, {.StreamCall = Instant(toolAnswers)});
    if (turnsPerApp > 1) (void)a->RunTurn(ctx, "warm up", sink);  // later turns only
  };
  for (auto _ : state) {
    if (turns++ % turnsPerApp == 0) {
      state.PauseTiming();
      fresh();
      state.ResumeTiming();
    }
    auto r = a->RunTurn(ctx, "next question", sink);
    benchmark::DoNotOptimize(r);
  }
  a.reset();
  // Seconds of the program's own time per model call.
  state.counters["per_call"] = benchmark::Counter(toolAnswers + 1, benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
}

void BM_FirstTurn(benchmark::State& state) { RunTurns(state, 0, 1); }
void BM_Turn(benchmark::State& state) { RunTurns(state, 0, 8); }
void BM_CallInTurn(benchmark::State& state) { RunTurns(state, 9, 8); }

void BM_Baseline(benchmark::State& state) {
  Json history = Json::array();
  for (const auto& raw : History(state.range(0))) history.push_back(*skarnolith::platform::ParseJSON(raw));
  model::Config cfg;
  Json specs = *skarnolith::agentbridge::RequestSpecs(skarnolith::tools::Specs("Default", &cfg));
  for (auto _ : state) {
    uint64_t tokens = skarnolith::provider::EstimateContextTokens(history, specs, "Default");
    std::string body = skarnolith::platform::WriteJSON(skarnolith::provider::ConverseBody(history, "Default", specs));
    benchmark::DoNotOptimize(tokens);
    benchmark::DoNotOptimize(body);
  }
}

}  // namespace

BENCHMARK(BM_FirstTurn)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Turn)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallInTurn)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Baseline)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
