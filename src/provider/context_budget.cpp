/*
 * Measures how large a request would be as compact JSON, without building it, and recognises from
 * an error's text that the model found the input too long. CompactWith uses both to decide when to
 * drop evidence.
 */
#include "provider/context_budget.h"

#include <array>

#include "platform/strings.h"
#include "provider/messages.h"

namespace skarnolith::provider {

using platform::Json;

namespace {

// Must stay in lower case, because the error text is lowered before the search.
constexpr std::array<std::string_view, 4> kContextLimitTexts = {"prompt is too long", "input is too long",
                                                                "too many tokens", "context window exceeded"};

}  // namespace

uint64_t ContextBytes(const Json& messages, const Json& tools, const model::CollaborationMode& mode) {
  // The request object is never built and the history never copied or written out: the encoding's length is the
  // sum of its parts' lengths.
  //   {"messages":<messages>,"system":[{"text":<prompt>}],"tools":<tools or null>}
  constexpr std::string_view kHead = "{\"messages\":";
  constexpr std::string_view kSystem = ",\"system\":[{\"text\":";
  constexpr std::string_view kTools = "}],\"tools\":";
  const bool no_tools = tools.is_null() || (tools.is_array() && tools.empty());
  // Writing the prompt as a JSON value counts its quotes and escapes. The 4 is the length of null
  // and the final 1 the closing brace: empty messages and no tools give 12 + 2 + 19 + 11 + 4 + 1 =
  // 49 bytes plus the encoded prompt.
  uint64_t bytes = kHead.size() + platform::EncodedJSONSize(messages) + kSystem.size() +
                   platform::EncodedJSONSize(Json(SystemPrompt(mode))) +
                   kTools.size() + (no_tools ? 4 : platform::EncodedJSONSize(tools)) + 1;
  return bytes;
}

uint64_t EstimateContextTokens(const Json& messages, const Json& tools, const model::CollaborationMode& mode) {
  // Adding 3 before dividing rounds up, so 49 bytes count as 13 tokens.
  return (ContextBytes(messages, tools, mode) + kBytesPerToken - 1) / kBytesPerToken;
}

bool ContextLimitError(const platform::Error& err) {
  std::string text = platform::AsciiLower(err.message());
  for (std::string_view needle : kContextLimitTexts) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// A null pointer means no error and gives false.
bool ContextLimitError(const platform::Error* err) { return err != nullptr && ContextLimitError(*err); }

}  // namespace skarnolith::provider
