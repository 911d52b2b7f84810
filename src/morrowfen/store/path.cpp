/*
 * Turns a path given by a caller into its canonical relative spelling, or refuses it with
 * ErrInvalidPath. ValidatePath searches the raw text for backslashes, then judges the
 * percent-decoded form, and last compares the trimmed text with its CleanPath form. The decoded
 * form is only judged: the result keeps its percent escapes.
 */
#include "morrowfen/store/store.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/strings.h"

namespace morrowfen::store {

namespace sp = skarnolith::platform;

namespace {

std::unexpected<Error> Invalid(std::string_view reason) {
  return sp::Fail(Error(fmt::format("{}: {}", ErrInvalidPath.Name, reason), &ErrInvalidPath));
}

// Percent-decoding of one URL path segment: every "%" must start two hexadecimal digits; "+" stays.
bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 reaches the size 3,
    // so it fails, while "%41" passes.
    if (i + 2 >= s.size()) return false;
    int hi = sp::HexDigit(s[i + 1]), lo = sp::HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

}  // namespace

Result<std::string> ValidatePath(std::string_view path, bool allow_directory) {
  if (path.find('\\') != std::string_view::npos) return Invalid("backslashes are not allowed");
  std::string decoded;
  if (!percentDecode(path, decoded)) return Invalid("invalid percent encoding");
  // "%2e%2e/x" decodes to "../x" and is refused; "a%20b" decodes to "a b", passes and is returned
  // still encoded.
  if (decoded != path) {
    // An encoded path is judged by what it decodes to, with backslashes read as separators.
    for (char& c : decoded) {
      if (c == '\\') c = '/';
    }
    if (decoded.starts_with('/') || decoded != sp::CleanPath(decoded) || decoded == ".." || decoded.starts_with("../") ||
        decoded.find("//") != std::string::npos) {
      return Invalid("encoded path escapes store root");
    }
  }
  std::string_view trimmed = sp::TrimSpace(path);
  if (trimmed.empty()) {
    if (allow_directory) return std::string();
    return Invalid("path is empty");
  }
  if (trimmed.starts_with('/')) return Invalid("path must be relative");
  std::string clean = sp::CleanPath(trimmed);
  if (clean == ".") {
    if (allow_directory) return std::string();
    return Invalid("path is empty");
  }
  if (clean == ".." || clean.starts_with("../")) return Invalid("path escapes store root");
  if (trimmed == clean) return clean;
  // "refs/heads/" is one byte longer than its clean form and keeps its slash; "refs//" is two
  // longer and is refused.
  if (allow_directory && trimmed.size() == clean.size() + 1 && trimmed.starts_with(clean) && trimmed.back() == '/') {
    return clean + "/";
  }
  return Invalid("path is not canonical");
}

}  // namespace morrowfen::store
