// The tool declarations offered to the model for one turn.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "mcp/hub.h"
#include "model/config.h"
#include "model/types.h"
#include "platform/context.h"
#include "platform/json.h"

namespace skarnolith::tools {

// {"type": "function", "name", "description", "parameters"} each, in catalogue order: the built-in tools (without
// the editing tools in Plan mode; aws_cli only with a configuration and "aws" on the search path), the Python tools
// of <root>/tools (only with a configuration that trusts them as they stand; none when their discovery fails), the
// tools of the MCP servers (in Plan mode only those their server marks read-only), then the goal tools. Never
// fails. Discovery runs under ctx; debug, when set, hears of Python tools left out.
platform::Json Specs(const platform::Context& ctx, const model::CollaborationMode& mode, const model::Config* cfg,
                     const std::string& root, const std::function<void(const std::string&)>& debug = {},
                     mcp::Hub* servers = nullptr);
// The same for the current directory, without a context of its own.
platform::Json Specs(const model::CollaborationMode& mode, const model::Config* cfg);
// The three goal tool declarations.
platform::Json GoalSpecs();
// The "reason" property every built-in tool shares.
platform::Json ReasonSchema();
// The declaration of a tool whose parameters another program wrote: its schema as an object schema with the
// "reason" property added (and required), additionalProperties false unless the schema says otherwise.
platform::Json ForeignDeclaration(const std::string& name, const std::string& description, platform::Json schema);
// Whether calls by this name reach a built-in tool whose declaration the catalogue writes.
bool BuiltinTool(std::string_view name);

}  // namespace skarnolith::tools
