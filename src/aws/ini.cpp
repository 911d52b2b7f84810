/*
 * Turns the text into sections in a single pass over its lines and stops at the first error. Two
 * variables carry meaning from line to line: current, the open section, and last_key, the key that
 * an indented line attaches to. A header sets the first and clears the second, and a key line sets
 * the second.
 */
#include "aws/ini.h"

#include "platform/strings.h"

namespace skarnolith::aws {

using platform::Fail;

// Matches the exact name; the pointer leads into Sections, so it must not outlive the file or a
// change to that vector.
const IniSection* IniFile::Find(std::string_view name) const {
  for (const auto& s : Sections) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

namespace {

std::string foldBlanks(std::string_view s) { return platform::Join(platform::Fields(s), " "); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits "key = value" or "key: value" at the first separator; false when there is none or the key is empty.
bool splitKeyValue(std::string_view line, std::string& key, std::string& value) {
  size_t sep = line.find_first_of("=:");
  if (sep == std::string_view::npos) return false;
  key = platform::AsciiLower(platform::TrimSpace(line.substr(0, sep)));
  value = std::string(platform::TrimSpace(line.substr(sep + 1)));
  return !key.empty();
}

}  // namespace

platform::Result<IniFile> ParseIni(std::string_view text, std::string_view path) {
  IniFile file;
  file.Path = std::string(path);
  auto fail = [&](size_t line, std::string_view why) {
    return Fail(platform::Errorf("parse `{}`: line {}: {}", path, line, why));
  };
  IniSection* current = nullptr;
  std::string last_key;  // the key the next indented line belongs to
  size_t line_no = 0;
  size_t pos = 0;
  if (text.starts_with("\xEF\xBB\xBF")) pos = 3;  // a byte-order mark from some editors
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = platform::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      if (end == text.size()) break;
      continue;
    }
    // Indentation has to be read from raw, since line is already trimmed; raw[0] exists because
    // line is not empty.
    const bool indented = isBlank(raw[0]);
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) return fail(line_no, "section header without a closing \"]\"");
      std::string_view rest = platform::TrimSpace(line.substr(close + 1));
      if (!rest.empty() && rest[0] != '#' && rest[0] != ';') return fail(line_no, "text after a section header");
      std::string name = foldBlanks(line.substr(1, close - 1));
      if (name.empty()) return fail(line_no, "empty section name");
      current = nullptr;
      for (auto& s : file.Sections) {
        if (s.Name == name) current = &s;
      }
      if (current == nullptr) {
        file.Sections.push_back(IniSection{name, {}, {}});
        // push_back may move the sections, so the pointer is taken afresh after it.
        current = &file.Sections.back();
      }
      // Otherwise an indented line right after the header would create the previous section's key
      // in this one.
      last_key.clear();
    } else if (indented && current != nullptr && !last_key.empty()) {
      std::string& parent = current->Values[last_key];
      if (parent.empty() || current->Nested.contains(last_key)) {
        std::string k, v;
        if (!splitKeyValue(line, k, v)) return fail(line_no, "expected a nested key = value line");
        current->Nested[last_key][k] = v;
      } else {
        parent.push_back('\n');
        parent.append(line);
      }
    } else {
      // An indented line with no key before it in its section also lands here and is read as an
      // ordinary key.
      if (current == nullptr) return fail(line_no, "key outside a section");
      std::string k, v;
      if (!splitKeyValue(line, k, v)) return fail(line_no, "expected a key = value line");
      current->Values[k] = v;
      // A repeated key starts over: nested settings from its earlier occurrence go away together
      // with the old value.
      current->Nested.erase(k);
      last_key = k;
    }
    if (end == text.size()) break;
  }
  return file;
}

}  // namespace skarnolith::aws
