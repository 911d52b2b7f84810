#include "provider/context_budget.h"

#include <array>

#include "platform/strings.h"
#include "platform/utf8.h"
#include "provider/messages.h"

namespace skarnolith::provider {

using platform::Json;

namespace {

constexpr std::array<std::string_view, 4> kContextLimitTexts = {"prompt is too long", "input is too long",
                                                                "too many tokens", "context window exceeded"};

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

uint64_t contextBytes(const Json& messages, const Json& tools, const model::CollaborationMode& mode) {
  // The request object is never built and the history never copied or written out: the encoding's length is the
  // sum of its parts' lengths.
  //   {"messages":<messages>,"system":[{"text":<prompt>}],"tools":<tools or null>}
  constexpr std::string_view kHead = "{\"messages\":";
  constexpr std::string_view kSystem = ",\"system\":[{\"text\":";
  constexpr std::string_view kTools = "}],\"tools\":";
  const bool no_tools = tools.is_null() || (tools.is_array() && tools.empty());
  uint64_t bytes = kHead.size() + platform::EncodedJSONSize(messages) + kSystem.size() +
                   platform::EncodedJSONSize(Json(SystemPrompt(mode))) +
                   kTools.size() + (no_tools ? 4 : platform::EncodedJSONSize(tools)) + 1;
  return bytes;
}

uint64_t EstimateContextTokens(const Json& messages, const Json& tools, const model::CollaborationMode& mode) {
  return (contextBytes(messages, tools, mode) + kBytesPerToken - 1) / kBytesPerToken;
}

bool ContextLimitError(const platform::Error& err) {
  std::string text = platform::AsciiLower(err.message());
  for (std::string_view needle : kContextLimitTexts) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool ContextLimitError(const platform::Error* err) { return err != nullptr && ContextLimitError(*err); }

std::string BoundText(std::string_view text, size_t limit) {
  const size_t n = text.size();
  if (limit >= n) return std::string(text);
  if (limit < kMinimumBound) return "";
  const size_t h = (limit - kTruncationMarker.size()) / 2;
  const size_t t = limit - kTruncationMarker.size() - h;
  std::string_view head = text.substr(0, platform::CutPoint(text, h));
  size_t start = n - t;
  while (start < n && IsContinuationByte(text[start])) ++start;
  std::string out;
  out.reserve(limit);
  out.append(head);
  out.append(kTruncationMarker);
  out.append(text.substr(start));
  return out;
}

std::string BoundToolOutput(std::string_view text) {
  if (text.size() <= kToolOutputLimit) return std::string(text);
  bool ok = true;
  if (auto parsed = platform::ParseJSON(text); parsed && parsed->is_object()) {
    if (auto v = platform::JsonBool(*parsed, "ok")) ok = *v;
  }
  for (size_t budget = kFirstToolOutputBudget;; budget /= 2) {
    Json wrapper = {{"ok", ok}, {"original_bytes", text.size()}, {"output", BoundText(text, budget)}, {"truncated", true}};
    std::string encoded = platform::WriteJSON(wrapper);
    if (encoded.size() <= kToolOutputLimit) return encoded;
  }
}

}  // namespace skarnolith::provider
