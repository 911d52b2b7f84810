// Checks a tool call's arguments against the tool's declared parameter schema before the tool runs.
//
// The catalogue's schemas use a small part of JSON Schema: "type" (one name or a list), "properties", "required",
// "additionalProperties" (false or a schema), "enum", "minimum", "maximum", "exclusiveMinimum",
// "exclusiveMaximum", "minLength", "maxLength" (in characters), "items", "minItems" and "maxItems". Other keywords
// are not checked.
#pragma once

#include <string>
#include <vector>

#include "platform/json.h"

namespace skarnolith::agentbridge {

// Every way the value fails the schema, in a stable order (required members first, then members by name); empty
// when it conforms. A missing required string member reads "missing required string argument: <name>", the text
// the malformed-call limit watches for.
std::vector<std::string> SchemaProblems(const platform::Json& schema, const platform::Json& value);

}  // namespace skarnolith::agentbridge
