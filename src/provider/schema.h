// Tool parameter schemas simplified to the JSON-schema subset Bedrock accepts.
#pragma once

#include "platform/json.h"

namespace skarnolith::provider {

// A cleaned copy: unsupported keywords dropped, type unions reduced to one type, oneOf/anyOf collapsed to the
// first alternative's type, const turned into a one-value string enum.
platform::Json CleanSchema(const platform::Json& value);

}  // namespace skarnolith::provider
