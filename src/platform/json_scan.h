// A fast pull reader over one JSON text held in memory, and a re-encoder of JSON text under the writer's rules.
//
// The scanner validates as it goes and builds no tree, so a caller can check a large document whole while keeping
// only the members it needs. It accepts exactly the texts ParseJSON accepts (a leading byte order mark included,
// unpaired surrogate escapes and numbers beyond a double's range refused), and its syntax errors read as ParseJSON's.
// Errors are sticky: after the first one every call returns false and error() holds the message (the parser's, or a
// caller's own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::platform {

enum class JsonKind { Object, Array, String, Number, True, False, Null, End, Invalid };

// "object", "array", "string", "number", "boolean", "null", "end of input" or "invalid".
const char* JsonKindName(JsonKind k);

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // The kind of the next value (after white space), judged by its first byte; nothing is consumed.
  JsonKind Peek();

  // Objects: EnterObject consumes "{"; each NextMember reads the separator and the member name and returns true,
  // or consumes "}" and returns false. The caller reads (or skips) each member's value before the next call.
  bool EnterObject();
  bool NextMember(std::string& key);
  // Arrays: likewise, NextElement returns true before each element and false after "]".
  bool EnterArray();
  bool NextElement();

  // Reads a string value; out == nullptr only validates it. Invalid UTF-8 reads as U+FFFD.
  bool ReadString(std::string* out);
  // Reads an integer literal (no fraction or exponent) that fits the type; otherwise fails naming `what`.
  bool ReadUint64(uint64_t& out, std::string_view what);
  bool ReadInt64(int64_t& out, std::string_view what);
  bool ReadBool(bool& out);
  bool ReadNull();
  // Validates and skips one value of any kind; span (when given) receives its exact text.
  bool SkipValue(std::string_view* span = nullptr);
  // Succeeds when only white space is left.
  bool Finish();

  // Records an error of the caller (the first error wins) and returns false.
  bool Fail(std::string message);
  bool failed() const { return !err_.empty(); }
  const std::string& error() const { return err_; }
  size_t offset() const { return pos_; }

 private:
  friend struct JsonWalker;
  bool Unexpected();
  // Records the syntax error found at offset `at`, worded as the parser words it.
  bool Syntax(size_t at);
  bool Expect(char c);
  // Reads the separator before the next member or element; at `close` consumes it and returns false.
  bool Separator(char close);
  bool ReadNumberToken(std::string_view& token);

  std::string_view s_;
  size_t pos_ = 0;
  std::string err_;
  std::vector<bool> first_;  // per open container: no member or element read yet
};

// Appends the JSON text `raw` re-encoded under the writer's rules of WriteJSON: members and elements laid out by
// style.indent as if the value sat `depth` levels deep, strings written by the writer's escaper, numbers kept as
// written.
// Fails (appending nothing) when raw is not exactly one JSON value.
Status AppendReformattedJSON(std::string& out, std::string_view raw, JsonStyle style, int depth);

}  // namespace skarnolith::platform
