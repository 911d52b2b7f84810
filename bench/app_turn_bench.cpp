// The program's own time per model call, for histories of 10 to 10,000 messages: the model call itself is a
// stand-in that answers at once, so everything measured is the program's work around it (copying the history,
// seeding and repairing it, the request estimate, the catalogue, goal bookkeeping, storing the answer).
//
//   BM_FirstTurn:      the first user turn after a restore (one model call), which copies the history once.
//   BM_Turn:           a later user turn with one model call, through App::RunTurn.
//   BM_CallInTurn:     a later turn of ten model calls (nine answered with an unknown tool), per model call.
//   BM_Baseline:       one EstimateContextTokens plus one serialisation of the request body, the reference.
//   BM_TurnWithRequest: BM_Turn with a stand-in that also writes the request body as the Bedrock call does (the
//                      request builder included), so the whole of the program's own time per model call.
//   BM_BuilderInTurn:  what the request builder (request_messages.h) adds to that: in every model call of later
//                      turns, the stand-in writes the call's messages with the builder and as they are (alternating
//                      which goes first, each into a string kept across calls); the counters give both times per call
//                      and their difference. The bench's history has two user messages in a row wherever a question
//                      follows a tool result, so every request merges them; BM_BuilderInTurnValid uses a history that
//                      needs no change, so every message is checked and written as it is stored.
//   BM_RequestBody:    the whole request body as the program writes it (builder included), beside
//   BM_RequestBodyBefore: the body as it was written before the builder (tool results repaired into a copy, a wire
//                      copy of that, then the writer).
// Later turns run eight at a time on one application, so the history grows by at most 16 messages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

#include "agentbridge/turn.h"
#include "app/app.h"
#include "platform/json.h"
#include "provider/context_budget.h"
#include "provider/converse_body.h"
#include "provider/messages.h"
#include "provider/request_messages.h"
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

// What a stand-in model call does before it answers: nothing, write its request body as the Bedrock call does, or
// time the request builder on its messages.
enum class Body { None, Request, Compare };

// Per-call times of writing the messages with the builder and without it, summed over the calls of a benchmark.
struct Comparison {
  double build = 0, plain = 0;  // seconds
  int64_t calls = 0;
  std::string a, b;  // kept across calls
};

void Compare(Comparison& c, const Json& messages) {
  using Clock = std::chrono::steady_clock;
  auto timed = [](auto&& write) {
    auto start = Clock::now();
    write();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto build = [&] {
    c.a.clear();
    skarnolith::provider::AppendRequestMessages(c.a, messages);
  };
  auto plain = [&] {
    c.b.clear();
    skarnolith::platform::AppendJSON(c.b, messages);
  };
  if (c.calls++ % 2 == 0) {
    c.build += timed(build);
    c.plain += timed(plain);
  } else {
    c.plain += timed(plain);
    c.build += timed(build);
  }
  benchmark::DoNotOptimize(c.a);
  benchmark::DoNotOptimize(c.b);
}

// Answers at once: the given number of tool requests, then text; before each answer, does what body says.
skarnolith::agentbridge::Transport Instant(int toolAnswers, Body body = Body::None,
                                           std::shared_ptr<Comparison> comparison = nullptr) {
  auto count = std::make_shared<int>(0);
  return [count, toolAnswers, body, comparison](const skarnolith::platform::Context&, const Json& messages,
                                                const model::CollaborationMode& mode, const Json& specs,
                                                const skarnolith::provider::DeltaCallback& onText,
                                                const skarnolith::provider::DeltaCallback&) -> skarnolith::platform::Result<Json> {
    if (body == Body::Request) {
      std::string text = skarnolith::provider::ConverseBodyText(messages, mode, specs);
      benchmark::DoNotOptimize(text);
    } else if (body == Body::Compare) {
      Compare(*comparison, messages);
    }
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

void RunTurns(benchmark::State& state, int toolAnswers, int turnsPerApp, Body body = Body::None,
              std::vector<std::string> history = {}) {
  static Workspace ws;
  model::Config cfg;
  cfg.APIKey = "k";
  skarnolith::session::SessionSnapshot snap;
  snap.SessionID = "bench";
  snap.BedrockMessages = history.empty() ? History(state.range(0)) : std::move(history);
  auto comparison = std::make_shared<Comparison>();
  NullSink sink;
  auto ctx = skarnolith::platform::Context::Background();
  std::unique_ptr<app::App> a;
  int turns = 0;
  auto fresh = [&] {
    a.reset();
    a = app::App::Restore(cfg, snap, {.StreamCall = Instant(toolAnswers, body, comparison)});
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
  if (body == Body::Compare && comparison->calls > 0) {
    // Milliseconds per model call: the messages written with the builder, as they are, and the difference.
    double calls = static_cast<double>(comparison->calls);
    state.counters["build_ms"] = comparison->build / calls * 1e3;
    state.counters["plain_ms"] = comparison->plain / calls * 1e3;
    state.counters["added_ms"] = (comparison->build - comparison->plain) / calls * 1e3;
  }
}

void BM_FirstTurn(benchmark::State& state) { RunTurns(state, 0, 1); }
void BM_Turn(benchmark::State& state) { RunTurns(state, 0, 8); }
void BM_CallInTurn(benchmark::State& state) { RunTurns(state, 9, 8); }
void BM_TurnWithRequest(benchmark::State& state) { RunTurns(state, 0, 8, Body::Request); }
void BM_BuilderInTurn(benchmark::State& state) { RunTurns(state, 0, 8, Body::Compare); }

Json ParsedHistory(int64_t n) {
  Json history = Json::array();
  for (const auto& raw : History(n)) history.push_back(*skarnolith::platform::ParseJSON(raw));
  return history;
}

// The history with each question after a tool result joined to that result's message, so that it needs no change.
Json ValidHistory(int64_t n) {
  Json history = Json::array();
  for (Json& m : ParsedHistory(n + n / 2)) {
    bool joins = !history.empty() && history.back()["role"] == "user" && m["role"] == "user";
    if (joins) {
      for (Json& b : m["content"]) history.back()["content"].push_back(std::move(b));
    } else if (static_cast<int64_t>(history.size()) < n) {
      history.push_back(std::move(m));
    }
  }
  return history;
}

void BM_BuilderInTurnValid(benchmark::State& state) {
  std::vector<std::string> raw;
  for (const Json& m : ValidHistory(state.range(0))) raw.push_back(skarnolith::platform::WriteJSON(m));
  RunTurns(state, 0, 8, Body::Compare, std::move(raw));
}

void BM_RequestBody(benchmark::State& state) {
  Json history = ParsedHistory(state.range(0));
  model::Config cfg;
  Json specs = *skarnolith::agentbridge::RequestSpecs(skarnolith::tools::Specs("Default", &cfg));
  for (auto _ : state) {
    std::string body = skarnolith::provider::ConverseBodyText(history, "Default", specs);
    benchmark::DoNotOptimize(body);
  }
}

// The body as written before the request builder: the history with tool results repaired (a copy), a copy of that
// with role and content only and reasoning in wire form, the rest of the body, then the writer.
void BM_RequestBodyBefore(benchmark::State& state) {
  Json history = ParsedHistory(state.range(0));
  model::Config cfg;
  Json specs = *skarnolith::agentbridge::RequestSpecs(skarnolith::tools::Specs("Default", &cfg));
  for (auto _ : state) {
    Json repaired = skarnolith::provider::RepairToolResults(history);
    Json wire = Json::array();
    for (const Json& m : repaired) {
      Json content = Json::array();
      for (const Json& b : m["content"]) content.push_back(skarnolith::provider::WireBlock(b));
      wire.push_back(Json{{"role", m["role"]}, {"content", std::move(content)}});
    }
    Json body = skarnolith::provider::ConverseBody(Json::array(), "Default", specs);
    body["messages"] = std::move(wire);
    std::string text = skarnolith::platform::WriteJSON(body);
    benchmark::DoNotOptimize(text);
  }
}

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
BENCHMARK(BM_TurnWithRequest)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderInTurn)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuilderInTurnValid)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestBody)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestBodyBefore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
