// The model calls with the conversation body: Converse (one JSON answer) and ConverseStream (the event stream every
// turn reads, deltas passed on as each frame arrives).
#pragma once

#include "model/types.h"
#include "provider/aws_request.h"
#include "provider/stream_decoder.h"

namespace skarnolith::provider {

// Sends ConverseBody to "converse-stream" and decodes the event stream, passing deltas on as each frame arrives.
// Non-2xx: "Bedrock ConverseStream failed: " and ServiceErrorText ("HTTP 400 ValidationException: ..."). Throttling
// and passing failures are tried again under b.Retry until a delta has been passed on. The answer has the shape of a
// non-streaming Converse answer.
// instructions: the project's instructions block (ConverseBody), empty for none.
Result<Json> ConverseStream(const Bedrock& b, const Context& ctx, const Json& messages,
                            const model::CollaborationMode& mode, const Json& tools, DeltaCallback onText,
                            DeltaCallback onReasoning, std::string_view instructions = {});

// The non-streaming call: ConverseBody sent to "converse" through Request.
Result<Json> Converse(const Bedrock& b, const Context& ctx, const Json& messages, const model::CollaborationMode& mode,
                      const Json& tools);

}  // namespace skarnolith::provider
