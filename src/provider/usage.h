// Token usage as the provider reports it.
#pragma once

#include "model/types.h"
#include "platform/json.h"

namespace skarnolith::provider {

// Reads the usage object under "skarnolith_usage" (or, when that is no object, "quillfen_usage"). Each field is the
// first non-zero number among its snake-case and camel-case keys; total falls back to input + output; reasoning
// tokens are absent when zero.
model::Usage ExtractUsage(const platform::Json& holder);

}  // namespace skarnolith::provider
