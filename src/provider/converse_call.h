// One non-streaming Converse call as a value, so that the operations built on it (compaction, review) run over
// Bedrock in the program and over a scripted answer in tests.
#pragma once

#include <functional>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::provider {

// Sends one Converse body and returns the decoded answer (in the program: Request with operation "converse").
using ConverseCall = std::function<platform::Result<platform::Json>(const platform::Context&, const platform::Json& body)>;

}  // namespace skarnolith::provider
