// The JSON body of a Bedrock Converse / ConverseStream request.
#pragma once

#include "model/types.h"
#include "platform/json.h"

namespace skarnolith::provider {

inline constexpr int kMaxOutputTokens = 16000;
inline constexpr int kThinkingBudgetTokens = 4000;

// {"messages", "system", "inferenceConfig", "toolConfig", "additionalModelRequestFields"} for the conversation
// (its request messages, request_messages.h), the mode's system prompt and the tool specifications ({"name",
// "description", "parameters"} each, in order; parameters cleaned for Bedrock). Non-empty project instructions
// follow the system prompt as a second system block; empty, the body is exactly the prompt's.
platform::Json ConverseBody(const platform::Json& messages, const model::CollaborationMode& mode,
                            const platform::Json& tools, std::string_view instructions = {});
// WriteJSON(ConverseBody(...)), written without copying the conversation into a body first.
std::string ConverseBodyText(const platform::Json& messages, const model::CollaborationMode& mode,
                             const platform::Json& tools, std::string_view instructions = {});

}  // namespace skarnolith::provider
