// One segment of a turn: the history seeded into the loop's session, the loop of model calls and tool runs, and the
// history read back and repaired.
#include <map>
#include <mutex>

#include "agentbridge/arguments.h"
#include "agentbridge/turn.h"
#include "platform/strings.h"
#include "provider/messages.h"
#include "tools/catalogue.h"

namespace skarnolith::agentbridge {

using platform::Error;
using platform::Fail;

namespace {

// What one segment shares between the loop, the event handler and the tool handler.
struct turnState {
  std::mutex mu;      // guards malformed, results, text and fatal
  std::mutex execMu;  // held for the whole of each tool run
  model::Sink* sink = nullptr;
  tools::Executor* executor = nullptr;
  std::map<std::string, int> malformed;
  provider::RecordedResults results;
  std::string text;
  std::optional<Error> fatal;
  Context segment = Context::Background();  // replaced by the segment's own context; cancelling it ends the segment
};

struct Tool {
  std::string name;
  Json parameters;
};

// Cancels the segment's context on every way out.
struct CancelOnExit {
  const Context& ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

void noteMalformed(turnState& st, const std::string& name, const std::string& result) {
  if (result.find(kMissingRequiredString) == std::string::npos) return;
  std::string key = name + ":" + result;
  std::lock_guard lock(st.mu);
  if (++st.malformed[key] <= kMalformedCallLimit || st.fatal) return;
  st.fatal = Error(fmt::format("model repeatedly produced an invalid tool call ({}); last result: {}", key, result));
  st.segment.Cancel();
}

// Runs one tool through the executor; answers without running when the call's context has ended.
Json toolHandler(turnState& st, const Context& ctx, const std::string& callID, const std::string& name,
                 const Json& args) {
  std::lock_guard exec(st.execMu);
  if (auto err = ctx.Err()) return Json{{"ok", false}, {"error", kToolNotStarted + err->message()}};
  model::ToolCall call{callID, name, args};
  std::string text = st.executor->Execute(ctx, call);
  Json result = ResultObject(text);
  {
    std::lock_guard lock(st.mu);
    st.results[callID] = result;
  }
  st.sink->ToolResult(call, text);
  noteMalformed(st, name, text);
  return result;
}

// The response to one function call: an unknown tool and arguments that fail the schema are answered without
// running anything.
Json runCall(turnState& st, const std::vector<Tool>& tools, const Part& call) {
  const Tool* tool = nullptr;
  for (const Tool& t : tools) {
    if (t.name == call.Name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr) {
    std::vector<std::string> names;
    for (const Tool& t : tools) names.push_back(t.name);
    return Json{{"error", fmt::format("unknown tool `{}`; available tools: {}", call.Name, platform::Join(names, ", "))}};
  }
  Json args = call.Args.value_or(Json::object());
  if (auto problems = SchemaProblems(tool->parameters, args); !problems.empty()) {
    Json answer = {{"error", fmt::format("invalid arguments for tool `{}`: {}", call.Name, platform::Join(problems, "; "))}};
    // A model that keeps leaving out a required text would otherwise repeat the call without end.
    noteMalformed(st, call.Name, platform::WriteJSON(answer));
    return answer;
  }
  return toolHandler(st, st.segment, call.ID, call.Name, args);
}

// Each history entry that is a message with parts, through the content conversions (a message already in their
// shape is taken as it is).
Json seedSession(const Json& history) {
  Json session = Json::array();
  if (!history.is_array()) return session;
  session.get_ref<Json::array_t&>().reserve(history.size() + 8);
  for (const Json& m : history) {
    if (!m.is_object()) continue;
    if (IsNormalMessage(m)) {
      session.push_back(m);
      continue;
    }
    Content c = MessageToContent(m);
    if (c.Parts.empty()) continue;
    if (auto back = ContentToMessage(c)) session.push_back(std::move(*back));
  }
  return session;
}

bool allNormal(const Json& history) {
  if (!history.is_array()) return false;
  for (const Json& m : history) {
    if (!IsNormalMessage(m)) return false;
  }
  return true;
}

// The incoming history repaired and seeded; taken over as it is when that would change nothing (then all its
// messages are kept).
Json repairedSeed(Json&& history, size_t& kept) {
  kept = 0;
  if (ToolUsesAnswered(history)) {
    if (!allNormal(history)) return seedSession(history);
    kept = history.size();
    return std::move(history);
  }
  return seedSession(provider::RepairToolResults(history));
}

void store(Json& session, const Content& c) {
  if (c.Parts.empty()) return;
  if (auto m = ContentToMessage(c)) session.push_back(std::move(*m));
}

// The complete model answer as the sink sees it.
void handleEvent(turnState& st, const ModelResponse& r) {
  std::string text;
  for (const Part& p : r.Content.Parts) {
    if (p.Kind == PartKind::FunctionCall) st.sink->ToolCallStarted(model::ToolCall{p.ID, p.Name, p.Args.value_or(Json::object())});
    if (p.Kind == PartKind::Text && !p.Thought) text += p.Text;
  }
  {
    std::lock_guard lock(st.mu);
    st.text = std::move(text);
  }
  if (r.Usage) st.sink->UsageReported(*r.Usage);
  st.sink->AssistantDone();
}

bool reasoningOnly(const Content& c) {
  if (c.Parts.empty()) return false;
  for (const Part& p : c.Parts) {
    if (p.Kind != PartKind::Text || !p.Thought) return false;
  }
  return true;
}

// The loop: model calls and tool runs until an answer asks for no tool. Returns the error that ended it.
std::optional<Error> runLoop(turnState& st, LLM& llm, const std::vector<Tool>& tools, const Json& specs, Json& session) {
  int reasoning_only = 0;
  while (true) {
    if (auto err = st.segment.Err()) return err;
    auto r = llm.GenerateContent(st.segment, session, specs);
    if (!r) return r.error();
    store(session, r->Content);
    handleEvent(st, *r);
    std::vector<const Part*> calls;
    for (const Part& p : r->Content.Parts) {
      if (p.Kind == PartKind::FunctionCall) calls.push_back(&p);
    }
    if (!calls.empty()) {
      reasoning_only = 0;
      Content responses;
      responses.Role = kRoleUser;
      for (const Part* call : calls) responses.Parts.push_back(Part::MakeResponse(call->ID, runCall(st, tools, *call)));
      store(session, responses);
      continue;
    }
    if (reasoningOnly(r->Content) && ++reasoning_only < kMaxReasoningOnlyAnswers) continue;
    return std::nullopt;
  }
}

Error missingParts() {
  return Error("agent bridge requires model configuration, model calls, compactor, executor and sink");
}

}  // namespace

Result<Json> RequestSpecs(const Json& catalogue) {
  Json specs = Json::array();
  if (!catalogue.is_array()) return specs;
  for (const Json& entry : catalogue) {
    std::string name = platform::JsonString(entry, "name").value_or("");
    Json parameters = nullptr;
    if (auto it = entry.find("parameters"); it != entry.end() && !it->is_null()) {
      if (!it->is_object()) {
        return Fail(platform::Wrapf(Error("parameters are not a JSON schema object"), "tool {} schema", name));
      }
      parameters = *it;
    }
    specs.push_back(Json{{"type", "function"},
                         {"name", name},
                         {"description", platform::JsonString(entry, "description").value_or("")},
                         {"parameters", std::move(parameters)}});
  }
  return specs;
}

TurnOutcome RunSegment(const Context& ctx, const std::string& prompt, Config& cfg, model::ContextBudget* budget) {
  if (cfg.ModelConfig == nullptr || cfg.Sink == nullptr || cfg.Executor == nullptr ||
      (!cfg.LLM && !cfg.Transport) || !cfg.Compactor) {
    size_t kept = cfg.Messages.is_array() ? cfg.Messages.size() : 0;
    return {"", std::move(cfg.Messages), Fail(missingParts()), kept};
  }
  turnState st;
  st.segment = Context::WithCancel(ctx);
  CancelOnExit cancel{st.segment};
  size_t kept = 0;
  Json session = repairedSeed(std::move(cfg.Messages), kept);
  st.sink = cfg.Sink;
  st.executor = cfg.Executor;

  std::unique_ptr<LLM> adapter;
  LLM* llm = cfg.LLM.get();
  if (llm == nullptr) {
    adapter = std::make_unique<BedrockLLM>(cfg.Transport, cfg.Mode, cfg.Sink, budget);
    llm = adapter.get();
  }
  std::unique_ptr<LLM> withGoal;
  if (cfg.Executor->goals() != nullptr) {
    withGoal = std::make_unique<GoalLLM>(llm, cfg.Executor->goals());
    llm = withGoal.get();
  }

  auto specs = RequestSpecs(tools::Specs(st.segment, cfg.Mode, cfg.ModelConfig, cfg.Executor->workspace_root(),
                                        [&](const std::string& line) { cfg.Sink->Debug(line); }, cfg.Executor->mcp()));
  if (!specs) return {"", std::move(session), Fail(specs.error()), kept};
  std::vector<Tool> tools;
  for (const Json& s : *specs) tools.push_back(Tool{s["name"].get<std::string>(), s["parameters"]});

  if (!cfg.Continuation) {
    Content user;
    user.Role = kRoleUser;
    user.Parts.push_back(Part::MakeText(prompt));
    store(session, user);
  }

  std::optional<Error> loop_err = runLoop(st, *llm, tools, *specs, session);

  std::optional<Error> err;
  Json history;
  {
    std::lock_guard lock(st.mu);
    err = st.fatal;
    if (ToolUsesAnswered(session)) {
      history = std::move(session);
    } else {
      history = provider::RepairToolResults(session, &st.results);
      kept = 0;
    }
  }
  if (!err) err = loop_err;
  if (!err) err = st.segment.Err();
  if (err) return {"", std::move(history), Fail(std::move(*err)), kept};

  std::string text;
  {
    std::lock_guard lock(st.mu);
    text = st.text;
  }
  if (text.empty()) {
    cfg.Sink->AssistantMessage(kNoAssistantText);
    text = kNoAssistantText;
  }
  return {std::move(text), std::move(history), {}, kept};
}

}  // namespace skarnolith::agentbridge
