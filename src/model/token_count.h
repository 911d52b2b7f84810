// Token counts as the model service and the program's own records write them.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/json.h"

namespace skarnolith::model {

// The member `key` of obj as a token count: an integer, or a number cut to its whole part (2^64 and beyond read as
// the largest count). A negative number, any other value and absence read as 0; with numeric_text, a number written
// as a string counts as that number.
uint64_t TokenCount(const platform::Json& obj, std::string_view key, bool numeric_text = false);

}  // namespace skarnolith::model
