#include "provider/converse.h"

#include "provider/converse_body.h"
#include "provider/retry.h"

namespace skarnolith::provider {

namespace {

// One attempt: the signed request, then the stream read as it arrives. shown is set once a delta has been passed
// on, after which the call is never sent again.
Attempt converseStreamOnce(const Bedrock& b, const Context& ctx, const std::string& body, const DeltaCallback& onText,
                           const DeltaCallback& onReasoning, bool& shown) {
  Attempt a;
  auto resp = SignedRequest(b, ctx, body, "converse-stream");
  if (!resp) {
    a.Retryable = ConnectionReset(resp.error());
    a.Answer = platform::Fail(resp.error());
    return a;
  }
  // The response (and with it the transfer) is closed on every way out when it goes out of scope.
  std::unique_ptr<platform::HttpResponse> answer = std::move(*resp);
  if (answer->Status < 200 || answer->Status > 299) {
    auto text = answer->ReadAll();
    if (!text) {
      a.Answer = platform::Fail(text.error());
      return a;
    }
    std::string type = ErrorType(answer->Headers, *text);
    a.Retryable = RetryableAnswer(answer->Status, type);
    if (auto after = answer->Headers.Get("Retry-After")) {
      a.RetryAfter = ParseRetryAfter(*after, std::chrono::system_clock::now());
    }
    a.Answer = platform::Fail(
        platform::Error("Bedrock ConverseStream failed: " + ServiceErrorText(answer->Status, type, *text)));
    return a;
  }
  size_t received = 0;
  EventStreamDecoder decoder([&answer, &received](char* buf, size_t n) {
    auto got = answer->Read(buf, n);
    if (got) received += *got;
    return got;
  });
  DeltaCallback text = [&](const std::string& d) {
    shown = true;
    if (onText) onText(d);
  };
  DeltaCallback reasoning = [&](const std::string& d) {
    shown = true;
    if (onReasoning) onReasoning(d);
  };
  a.Answer = ReadConverseStream(ctx, decoder, std::move(text), std::move(reasoning));
  if (!a.Answer && !shown) {
    const platform::Error& err = a.Answer.error();
    a.Retryable = err.Is(kRetryableStreamException) || (received == 0 && ConnectionReset(err));
  }
  return a;
}

}  // namespace

Result<Json> ConverseStream(const Bedrock& b, const Context& ctx, const Json& messages,
                            const model::CollaborationMode& mode, const Json& tools, DeltaCallback onText,
                            DeltaCallback onReasoning, std::string_view instructions) {
  const std::string body = ConverseBodyText(messages, mode, tools, instructions);
  bool shown = false;
  auto answer = WithRetries(ctx, b.Retry, [&](const Context& c) {
    return converseStreamOnce(b, c, body, onText, onReasoning, shown);
  });
  // Whatever step the cancellation interrupted (sending, waiting for the answer, reading it, waiting to try again),
  // the caller sees the context's own error.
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
