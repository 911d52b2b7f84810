// The INI dialect of the AWS shared configuration and credentials files.
//
// "[name]" opens a section; "key = value" (or "key: value") sets a key, names lower-cased, values trimmed; lines
// whose first visible character is "#" or ";" are comments. An indented line after a key with an empty value is a
// nested "key = value" of that key (as in "s3 =\n  addressing_style = path"); an indented line after a key with a
// value continues that value on a new line. A section named twice is merged, a later key wins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace skarnolith::aws {

struct IniSection {
  std::string Name;  // as written, blanks inside folded to one
  std::map<std::string, std::string> Values;
  std::map<std::string, std::map<std::string, std::string>> Nested;
};

struct IniFile {
  std::string Path;
  std::vector<IniSection> Sections;
  const IniSection* Find(std::string_view name) const;
};

// Errors name the file and the line, never the line's text (it may hold a secret):
// "parse `<path>`: line 3: expected a key = value line".
platform::Result<IniFile> ParseIni(std::string_view text, std::string_view path);

}  // namespace skarnolith::aws
