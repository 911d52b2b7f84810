#include "provider/converse.h"

#include "provider/converse_body.h"

namespace skarnolith::provider {

namespace {

Result<Json> converseStream(const Bedrock& b, const Context& ctx, const Json& messages,
                            const model::CollaborationMode& mode, const Json& tools, DeltaCallback onText,
                            DeltaCallback onReasoning, std::string_view instructions) {
  auto resp = SignedRequest(b, ctx, platform::WriteJSON(ConverseBody(messages, mode, tools, instructions)),
                            "converse-stream");
  if (!resp) return platform::Fail(resp.error());
  // The response (and with it the transfer) is closed on every way out when it goes out of scope.
  std::unique_ptr<platform::HttpResponse> body = std::move(*resp);
  if (body->Status < 200 || body->Status > 299) {
    auto text = body->ReadAll();
    if (!text) return platform::Fail(text.error());
    return platform::Fail("Bedrock ConverseStream failed: HTTP {}: {}", body->Status, FormatHTTPError(*text));
  }
  EventStreamDecoder decoder([&body](char* buf, size_t n) { return body->Read(buf, n); });
  return ReadConverseStream(ctx, decoder, std::move(onText), std::move(onReasoning));
}

}  // namespace

Result<Json> ConverseStream(const Bedrock& b, const Context& ctx, const Json& messages,
                            const model::CollaborationMode& mode, const Json& tools, DeltaCallback onText,
                            DeltaCallback onReasoning, std::string_view instructions) {
  auto answer =
      converseStream(b, ctx, messages, mode, tools, std::move(onText), std::move(onReasoning), instructions);
  // Whatever step the cancellation interrupted (sending, waiting for the answer, reading it), the caller sees the
  // context's own error.
  if (!answer) {
    if (auto err = ctx.Err()) return platform::Fail(*err);
  }
  return answer;
}

Result<Json> Converse(const Bedrock& b, const Context& ctx, const Json& messages, const model::CollaborationMode& mode,
                      const Json& tools) {
  return Request(b, ctx, ConverseBody(messages, mode, tools), "converse");
}

}  // namespace skarnolith::provider
