// Text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace skarnolith::platform {

// A value in double quotes with backslash escapes, as the "%q" of the program's messages: printable characters
// stay, quotes and backslashes are escaped, other control characters as \n-style or \xHH / \uHHHH escapes,
// invalid bytes as \xHH.
std::string Quote(std::string_view s);

bool IsSpace(char32_t r);
// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
// The text with only the ASCII letters changed in case.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Splits on runs of Unicode white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace skarnolith::platform
