// The readers of model output and of stored conversations on arbitrary JSON text: the reviewer's verdict, stream
// event payloads, usage, answers, and the message list through repair, the request builder, estimate and compaction
// input. Nothing may fault; repair and the request builder are idempotent, the request body written out is the one
// built, the estimate matches the written request and bounds hold.
#include <cstdlib>
#include <string>
#include <string_view>

#include "model/text_bounds.h"
#include "platform/utf8.h"
#include "provider/compaction.h"
#include "provider/context_budget.h"
#include "provider/converse_body.h"
#include "provider/messages.h"
#include "provider/request_messages.h"
#include "provider/reviewer.h"
#include "provider/schema.h"
#include "provider/stream_decoder.h"
#include "provider/usage.h"

using namespace skarnolith;
using platform::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)provider::ParseReviewVerdict(text);

  provider::BedrockStream stream(nullptr, [](const std::string&) {});
  for (const char* event : {"messageStart", "contentBlockStart", "contentBlockDelta", "contentBlockStop", "messageStop",
                            "metadata"}) {
    (void)stream.Handle(event, text);
  }
  (void)stream.Answer();

  std::string bounded = model::BoundText(text, size / 2);
  if (bounded.size() > size / 2 && bounded != text) std::abort();
  if (platform::ValidUTF8(text) && !platform::ValidUTF8(bounded)) std::abort();
  if (model::BoundToolOutput(text).size() > model::kToolOutputLimit) std::abort();

  auto parsed = platform::ParseJSON(text);
  if (!parsed) return 0;
  const Json& v = *parsed;
  (void)provider::ExtractUsage(Json{{"skarnolith_usage", v}});
  if (auto m = provider::BedrockMessage(v)) (void)provider::BedrockText(*m);
  (void)provider::CleanSchema(v);

  Json repaired = provider::RepairToolResults(v);
  if (provider::RepairToolResults(repaired) != repaired) std::abort();
  // The request body written out is the body built; the request's messages need no further change.
  Json body = provider::ConverseBody(v, "Default", v);
  if (provider::ConverseBodyText(v, "Default", v) != platform::WriteJSON(body)) std::abort();
  if (provider::BuildRequestMessages(body["messages"]) != body["messages"] &&
      platform::WriteJSON(body["messages"]).find("redactedContent") == std::string::npos) {
    std::abort();
  }
  // The estimate counts the request's encoding without writing it; it must match the written length.
  Json request = {{"messages", v}, {"system", Json::array({{{"text", provider::SystemPrompt("Plan")}}})}, {"tools", v}};
  if (v.is_null() || (v.is_array() && v.empty())) request["tools"] = nullptr;
  if (provider::EstimateContextTokens(v, v, "Plan") != (platform::WriteJSON(request).size() + 3) / 4) std::abort();
  (void)provider::CompactInput(v);
  Json kept = provider::RetainedUserMessages(v);
  size_t kept_bytes = 0;
  for (const Json& m : kept) kept_bytes += provider::BedrockText(m).size();
  if (kept_bytes > provider::kRetainedUserTextBudget) std::abort();
  return 0;
}
