/*
 * Builds the JSON array of tool declarations offered to a model. Specs pushes the built-in tools
 * first, then the workspace's Python tools, the MCP tools and the goal tools, so push order is
 * catalogue order. Collaboration mode, configuration and search path decide which entries appear.
 * Built-in and goal entries are made by Declaration and MCP tools pass through ForeignDeclaration;
 * both add a required "reason" argument, which Executor::Execute removes before it dispatches the
 * call. Nothing is cached here, so a change of mode or trust shows in the next array built.
 */
#include "tools/catalogue.h"

#include "platform/child_process.h"
#include "platform/files.h"
#include "security/policy.h"
#include "tools/command_confinement.h"
#include "tools/python_tools.h"
#include "tools/workspace_trust.h"

namespace skarnolith::tools {

using platform::Json;

namespace {

constexpr const char* kReasonDescription = "A short narration of what the agent is about to do with this tool call.";
constexpr const char* kGoalReasonDescription = "Short narration of this goal operation.";

Json Type(const char* type) { return Json{{"type", type}}; }

// Adds "reason" to the given properties and puts it first in the required list: {"cmd"} becomes
// ["reason", "cmd"], and an empty list becomes ["reason"]. Both containers are taken by value, so
// the caller's copies stay as they were.
Json Declaration(const char* name, const char* description, Json properties, std::vector<std::string> required,
                 const char* reason_description = kReasonDescription) {
  properties["reason"] = Json{{"type", "string"}, {"description", reason_description}};
  required.insert(required.begin(), "reason");
  return Json{{"type", "function"},
              {"name", name},
              {"description", description},
              {"parameters",
               {{"type", "object"}, {"properties", properties}, {"required", required}, {"additionalProperties", false}}}};
}

}  // namespace

// Uses the same wording as Declaration's default, so a foreign tool asks for the narration exactly
// as exec_command does.
Json ReasonSchema() { return Json{{"type", "string"}, {"description", kReasonDescription}}; }

// Repairs the incoming schema step by step instead of rejecting it, so a badly formed one still
// yields a declaration. The schema is a copy and the caller's is untouched.
Json ForeignDeclaration(const std::string& name, const std::string& description, Json schema) {
  // Anything but an object is replaced by an empty one, because the keyed writes below need an
  // object to write into.
  if (!schema.is_object()) schema = Json::object();
  if (!schema.contains("properties") || !schema["properties"].is_object()) schema["properties"] = Json::object();
  // An incoming property that is already called "reason" is overwritten here.
  schema["properties"]["reason"] = ReasonSchema();
  // A "required" that is absent or not an array counts as empty. The search that follows keeps
  // "reason" from being listed twice: ["path"] becomes ["path", "reason"], while ["reason"] stays
  // as it is.
  Json required = schema.contains("required") && schema["required"].is_array() ? schema["required"] : Json::array();
  if (std::find(required.begin(), required.end(), Json("reason")) == required.end()) required.push_back("reason");
  schema["required"] = std::move(required);
  schema["type"] = "object";
  if (!schema.contains("additionalProperties")) schema["additionalProperties"] = false;
  return Json{{"type", "function"}, {"name", name}, {"description", description}, {"parameters", std::move(schema)}};
}

// The match is exact and case-sensitive. A built-in added to Specs or GoalSpecs must be added to
// this list too, or it is reported as not built in.
bool BuiltinTool(std::string_view name) {
  // aws_tool is not among them: its declaration is the workspace's own Python tool of that name.
  for (std::string_view b : {"exec_command", "write_stdin", "read_file", "write_file", "replace_in_file", "list_files",
                             "aws_cli", "get_goal", "create_goal", "update_goal"}) {
    if (name == b) return true;
  }
  return false;
}

// Specs appends these in every mode, Plan mode included. They differ from the other built-ins in
// passing their own text for "reason".
Json GoalSpecs() {
  Json out = Json::array();
  out.push_back(Declaration("get_goal",
                            "Read the persisted session goal, status, token budget and usage. A zero budget means no "
                            "limit.",
                            Json::object(), {}, kGoalReasonDescription));
  // The schema's minimum of 1 keeps zero, which get_goal's description uses for "no limit", from
  // being offered as a budget.
  out.push_back(Declaration(
      "create_goal",
      "Create a persistent goal only when explicitly requested by the user; do not infer goals from ordinary tasks. "
      "Only supply token_budget when explicitly requested. Fails if an unfinished goal exists.",
      Json{{"objective", {{"type", "string"}, {"maxLength", 4000}}}, {"token_budget", {{"type", "integer"}, {"minimum", 1}}}},
      {"objective"}, kGoalReasonDescription));
  out.push_back(Declaration(
      "update_goal",
      "Mark complete only after verifying every objective requirement against current evidence; report final "
      "consumed tokens when budgeted. Mark blocked only if the same genuine blocker recurred for at least three "
      "consecutive goal turns and no meaningful safe action remains. After resume restart the blocked audit. Do not "
      "mark complete because time or budget ran out. Only the user/system can pause, resume, edit or clear goals.",
      Json{{"status", {{"type", "string"}, {"enum", {"complete", "blocked"}}}}}, {"status"}, kGoalReasonDescription));
  return out;
}

// Passes no debug callback and no server hub, so the result holds no MCP tools. If the current
// directory cannot be read, "." stands in as the root.
Json Specs(const model::CollaborationMode& mode, const model::Config* cfg) {
  auto cwd = platform::CurrentDir();
  return Specs(platform::Context::Background(), mode, cfg, cwd ? *cwd : std::string("."));
}

Json Specs(const platform::Context& ctx, const model::CollaborationMode& mode, const model::Config* cfg,
           const std::string& root, const std::function<void(const std::string&)>& debug, mcp::Hub* servers) {
  bool plan = model::IsPlan(mode);
  Json out = Json::array();
  out.push_back(Declaration("exec_command", "Runs a command, returning output or a session ID for ongoing interaction.",
                            Json{{"cmd", Type("string")},
                                 {"workdir", Type("string")},
                                 {"shell", Type("string")},
                                 {"login", Type("boolean")},
                                 {"yield_time_ms", Type("integer")},
                                 {"max_output_tokens", Type("integer")},
                                 {"tty", Type("boolean")}},
                            {"cmd"}));
  // Only session_id is required beside "reason"; Executor::WriteStdin reads missing chars as
  // empty, which is the poll described here.
  out.push_back(Declaration(
      "write_stdin",
      "Write characters to an existing exec_command session and return recent output. Pass empty chars to poll.",
      Json{{"session_id", Type("integer")},
           {"chars", Type("string")},
           {"yield_time_ms", Type("integer")},
           {"max_output_tokens", Type("integer")}},
      {"session_id"}));
  out.push_back(Declaration("read_file",
                            "Read a bounded UTF-8 file range. For truncated results, continue at next_offset_bytes; "
                            "prefer searching for relevant sections of large files.",
                            Json{{"path", Type("string")},
                                 {"offset_bytes", {{"type", "integer"}, {"minimum", 0}}},
                                 {"max_bytes", {{"type", "integer"}, {"minimum", 1}, {"maximum", 32000}}}},
                            {"path"}));
  // Leaving the editing tools out is not what forbids them: Executor::Execute also refuses both
  // names in Plan mode, should a model call them anyway.
  if (!plan) {
    out.push_back(Declaration("write_file",
                              "Write UTF-8 content to local disk. Always provide both required arguments: path and "
                              "content. Put the complete file text in content.",
                              Json{{"path", Type("string")}, {"content", Type("string")}}, {"path", "content"}));
    out.push_back(Declaration("replace_in_file", "Replace one or all exact text matches in a local file.",
                              Json{{"path", Type("string")},
                                   {"find", Type("string")},
                                   {"replace", Type("string")},
                                   {"all", Type("boolean")}},
                              {"path", "find", "replace"}));
  }
  out.push_back(Declaration("list_files", "List local files/directories.",
                            Json{{"path", Type("string")}, {"recursive", Type("boolean")}, {"max_entries", Type("integer")}},
                            {}));
  // The search path is consulted anew at each call, so the declaration follows whether "aws" can
  // be found at that moment.
  if (cfg != nullptr && platform::LookPath("aws")) {
    out.push_back(Declaration("aws_cli",
                              "Fallback/debug AWS tool. Prefer aws_tool for supported AWS operations. Provide AWS CLI "
                              "arguments as an array, excluding the leading aws binary.",
                              Json{{"use_case", Type("string")},
                                   {"args", {{"type", "array"}, {"items", Type("string")}, {"minItems", 1}}},
                                   {"timeout_sec", Type("integer")},
                                   {"max_output_tokens", Type("integer")}},
                              {"use_case", "args"}));
  }
  // Discovery runs the workspace's code: only when trusted, and confined like every command of the turn.
  if (WorkspaceToolsTrusted(cfg, root)) {
    // The dereference relies on WorkspaceToolsTrusted being false when cfg is null; keep that
    // check in front of it.
    security::Policy policy = security::BuildPolicy(*cfg, root);
    // A failed discovery skips the block and the rest of the catalogue is still built.
    // kMetadataDeadline is passed along with ctx, and the confinement comes from the same mode
    // that filters the list, so in Plan mode discovery runs read-only.
    if (auto defs = DiscoverPythonTools(ctx, root, kMetadataDeadline, CommandConfinement(policy, mode))) {
      for (auto& d : PythonDeclarations(*defs, debug)) out.push_back(std::move(d));
    }
  }
  if (servers != nullptr) {
    for (auto& [name, tool] : servers->Tools(ctx)) {
      // Execute tests the same ReadOnly flag when a tool is called, so the list and the refusal
      // must keep using the same rule.
      if (plan && !tool.ReadOnly) continue;
      out.push_back(ForeignDeclaration(name, tool.Description, tool.InputSchema));
    }
  }
  for (auto& g : GoalSpecs()) out.push_back(std::move(g));
  return out;
}

}  // namespace skarnolith::tools
