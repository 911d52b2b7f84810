// Small text helpers shared by the command and network questions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace skarnolith::security {

// s with every character in its Unicode lower-case form; invalid UTF-8 bytes are kept as they are.
std::string LowerText(std::string_view s);

// True when word equals one of the words of set.
bool OneOf(std::span<const std::string_view> set, std::string_view word);

}  // namespace skarnolith::security
