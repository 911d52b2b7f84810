// The tool declarations offered to the model for one turn.
#pragma once

#include "model/config.h"
#include "model/types.h"
#include "platform/json.h"

namespace skarnolith::tools {

// {"type": "function", "name", "description", "parameters"} each, in catalogue order: the built-in tools (without
// the editing tools in Plan mode), then the goal tools. Never fails.
platform::Json Specs(const model::CollaborationMode& mode, const model::Config* cfg);
// The three goal tool declarations.
platform::Json goalSpecs();

}  // namespace skarnolith::tools
