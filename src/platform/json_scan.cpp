/*
 * Reads JSON text in place, either one token at a time under the caller's control or one whole
 * value at a go, and can write that value out again with new layout. Both ways move the same
 * offset in JsonScanner and use the same token routines of JsonWalker, so they can be mixed on one
 * text. A whole-value walk sends its tokens to an emitter, which drops them or appends them to a
 * string. Failures pass through Fail, which keeps the first message, and callers then see false.
 * Container calls must nest as the text does: enter, then next and read in turn until next returns
 * false.
 */
#include "platform/json_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/hex.h"
#include "platform/utf8.h"

namespace skarnolith::platform {

namespace {

// Eight space bytes; as all are equal, the comparison with load8 holds in either byte order.
constexpr uint64_t kSpaces = 0x2020202020202020ULL;

// Needs eight readable bytes at p. memcpy makes the load valid at an unaligned address.
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline bool isJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Returns n when only white space is left, so callers compare the result with n before they read a
// byte there.
inline size_t skipSpace(const char* p, size_t n, size_t i) {
  while (i < n) {
    char c = p[i];
    if (c == ' ') {
      // Indentation comes in long runs of spaces.
      while (i + 8 <= n && load8(p + i) == kSpaces) i += 8;
      while (i < n && p[i] == ' ') ++i;
      continue;
    }
    if (!isJsonSpace(c)) break;
    ++i;
  }
  return i;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Needs four hex digits at s[at], which holds only because the string has already passed
// CheckJSONStringText.
char32_t hex4(std::string_view s, size_t at) {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexDigit(s[at + k]));
  return v;
}

// Unescapes a validated string body that holds at least one backslash escape.
void decodeEscaped(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  size_t k = 0;
  while (k < body.size()) {
    size_t stop = body.find('\\', k);
    if (stop == std::string_view::npos) {
      out.append(body.substr(k));
      break;
    }
    out.append(body.substr(k, stop - k));
    // A validated body never ends in a lone backslash, so this byte exists.
    char e = body[stop + 1];
    k = stop + 2;
    switch (e) {
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'u': break;
      default: out.push_back(e); continue;  // '"', '\\' and '/'
    }
    char32_t cp = hex4(body, k);
    k += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 6 <= body.size() && body[k] == '\\' && body[k + 1] == 'u') {
      char32_t lo = hex4(body, k + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        k += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kRuneError;
    AppendRune(out, cp);
  }
}

}  // namespace

const char* JsonKindName(JsonKind k) {
  switch (k) {
    case JsonKind::Object: return "object";
    case JsonKind::Array: return "array";
    case JsonKind::String: return "string";
    case JsonKind::Number: return "number";
    case JsonKind::True:
    case JsonKind::False: return "boolean";
    case JsonKind::Null: return "null";
    case JsonKind::End: return "end of input";
    case JsonKind::Invalid: break;
  }
  return "invalid";
}

// The grammar in one place: token scanning shared by the pull reader, and a whole-value walk that reports each
// token to an emitter (nothing, for validation; the re-encoder, for reformatting).
struct JsonWalker {
  // Held by reference: the walker works on the scanner's own offset and error, so its progress and
  // its failures stay after it is gone.
  JsonScanner& sc;

  // Reads the string at pos_ into body (the text between its quotes); escaped: it holds a backslash escape.
  bool String(std::string_view& body, bool& escaped) {
    size_t start = sc.pos_;
    JsonStringScan r = CheckJSONStringText(sc.s_, start);
    if (!r.Ok) return sc.Syntax(r.End);
    // End lies past the closing quote, so both quotes come off the length: for "ab" at offset 5,
    // End is 9 and the body is 2 bytes from offset 6.
    body = sc.s_.substr(start + 1, r.End - start - 2);
    escaped = r.Escaped;
    sc.pos_ = r.End;
    return true;
  }

  // Reads the string at pos_ and hands it to the emitter, which checks it as it takes it.
  template <class Emit>
  bool StringTo(Emit& emit) {
    JsonStringScan r = emit.String(sc.s_, sc.pos_);
    if (!r.Ok) return sc.Syntax(r.End);
    sc.pos_ = r.End;
    return true;
  }

  // The caller must have seen '-' or a digit at pos_, as the first byte is read without a bounds
  // check. Scanning stops at the first byte that cannot continue the number: 01 gives the token 0,
  // and the 1 is left for the next step to refuse.
  bool Number(std::string_view& token) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    size_t i = sc.pos_;
    size_t start = i;
    // Takes one or more digits. With none it moves pos_ to the offending byte first, so that the
    // error is reported there and not at the number's start.
    auto digits = [&]() -> bool {
      if (i >= n || !isDigit(p[i])) {
        sc.pos_ = i;
        return sc.Unexpected();
      }
      while (i < n && isDigit(p[i])) ++i;
      return true;
    };
    if (p[i] == '-') ++i;
    if (i < n && p[i] == '0') {
      ++i;
    } else if (!digits()) {
      return false;
    }
    if (i < n && p[i] == '.') {
      ++i;
      if (!digits()) return false;
    }
    bool exponent = i < n && (p[i] == 'e' || p[i] == 'E');
    if (exponent) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (!digits()) return false;
    }
    token = sc.s_.substr(start, i - start);
    // A number too large for a double is refused, as the parser refuses it.
    if ((exponent || token.size() > 308) && std::isinf(std::strtod(std::string(token).c_str(), nullptr))) {
      return sc.Syntax(start);
    }
    sc.pos_ = i;
    return true;
  }

  // Compares byte by byte so that the error falls on the first mismatch: trux fails at its fourth
  // byte. What follows the word is left to the next step.
  bool Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      size_t at = sc.pos_ + k;
      if (at >= sc.s_.size() || sc.s_[at] != word[k]) {
        sc.pos_ = at;
        return sc.Unexpected();
      }
    }
    sc.pos_ += word.size();
    return true;
  }

  // A scalar (string excluded) at pos_: number or literal.
  bool Scalar(std::string_view& token) {
    size_t start = sc.pos_;
    char c = sc.s_[start];
    bool ok = false;
    if (c == '-' || isDigit(c)) return Number(token);
    if (c == 't') ok = Literal("true");
    else if (c == 'f') ok = Literal("false");
    else if (c == 'n') ok = Literal("null");
    else return sc.Unexpected();
    if (ok) token = sc.s_.substr(start, sc.pos_ - start);
    return ok;
  }

  // Runs after '{' or a comma and leaves pos_ just past the colon. As it insists on a quote,
  // {"a":1,} is refused at the closing brace.
  template <class Emit>
  bool Key(Emit& emit) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    sc.pos_ = skipSpace(p, n, sc.pos_);
    if (sc.pos_ >= n || p[sc.pos_] != '"') return sc.Unexpected();
    if (!StringTo(emit)) return false;
    sc.pos_ = skipSpace(p, n, sc.pos_);
    if (sc.pos_ >= n || p[sc.pos_] != ':') return sc.Unexpected();
    ++sc.pos_;
    emit.Colon();
    return true;
  }

  // Walks exactly one value starting at pos_ (white space first), without recursion.
  template <class Emit>
  bool Walk(Emit& emit) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    // An alias of pos_, so moves made by Key, StringTo and Scalar are seen by this loop at once.
    size_t& i = sc.pos_;
    // The open brackets, innermost last. Nesting costs one byte of this string per level instead
    // of a call frame.
    std::string stack;
    for (;;) {
      i = skipSpace(p, n, i);
      if (i >= n) return sc.Unexpected();
      char c = p[i];
      if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        size_t j = skipSpace(p, n, i + 1);
        // Empty containers are handled apart so that they never reach the stack and an emitter can
        // keep the two brackets together.
        if (j < n && p[j] == close) {
          emit.Empty(c, close);
          i = j + 1;
        } else {
          emit.Open(c);
          stack.push_back(c);
          i = j;
          // The first member name is read here and later ones after their comma, so the top of the
          // outer loop always stands before a value.
          if (c == '{' && !Key(emit)) return false;
          continue;
        }
      } else if (c == '"') {
        if (!StringTo(emit)) return false;
      } else {
        std::string_view token;
        if (!Scalar(token)) return false;
        emit.Scalar(token);
      }
      // After a value: close containers until a separator starts the next value.
      for (;;) {
        // The outermost value is complete. Text behind it is not looked at; a caller that wants
        // nothing more there calls Finish.
        if (stack.empty()) return true;
        i = skipSpace(p, n, i);
        if (i >= n) return sc.Unexpected();
        char top = stack.back();
        char close = top == '{' ? '}' : ']';
        if (p[i] == ',') {
          ++i;
          emit.Comma();
          if (top == '{' && !Key(emit)) return false;
          // Back to the outer loop for the next value. In [1,] that loop meets ']' where a value
          // must start, and Scalar refuses it.
          break;
        }
        if (p[i] != close) return sc.Unexpected();
        ++i;
        stack.pop_back();
        emit.Close(close);
      }
    }
  }
};

namespace {

// Discards the tokens, but still has to check strings, because the walker learns from the result
// where each one ends.
struct SkipEmitter {
  void Empty(char, char) {}
  void Open(char) {}
  void Close(char) {}
  void Comma() {}
  void Colon() {}
  JsonStringScan String(std::string_view text, size_t at) { return CheckJSONStringText(text, at); }
  void Scalar(std::string_view) {}
};

// A line break and the indentation the usual depths need.
constexpr std::string_view kLineBreak = "\n" "                                                                ";

struct ReformatEmitter {
  std::string& out;
  JsonStyle style;
  // Starts at the caller's depth. Only text after a line break is indented, so the value's first
  // byte goes directly behind what out already holds.
  int depth;

  void Newline() {
    // An Indent of 0 passes this test and gives line breaks without spaces.
    if (style.Indent < 0) return;
    size_t width = static_cast<size_t>(style.Indent) * static_cast<size_t>(depth);
    if (width < kLineBreak.size()) {
      // With Indent 2 at depth 3 the width is 6, and 7 bytes are copied: the line break and six
      // spaces.
      out.append(kLineBreak.data(), width + 1);  // one copy instead of a byte and a fill
      return;
    }
    out.push_back('\n');
    out.append(width, ' ');
  }
  void Empty(char open, char close) {
    out.push_back(open);
    out.push_back(close);
  }
  void Open(char c) {
    out.push_back(c);
    ++depth;
    Newline();
  }
  void Close(char c) {
    // Lowered before the line break, so the closing bracket lines up with the line that opened it.
    --depth;
    Newline();
    out.push_back(c);
  }
  void Comma() {
    out.push_back(',');
    Newline();
  }
  // The count selects the text: 2 takes the colon and the space, 1 the colon alone.
  void Colon() { out.append(": ", style.Indent >= 0 ? 2 : 1); }
  JsonStringScan String(std::string_view text, size_t at) {
    return AppendJSONStringText(out, text, at, style.EscapeHTML);
  }
  void Scalar(std::string_view token) { out.append(token); }
};

}  // namespace

bool JsonScanner::Fail(std::string message) {
  // failed() tests err_ for text, so a message must not be empty or the error would not stick.
  if (err_.empty()) err_ = std::move(message);
  return false;
}

bool JsonScanner::Unexpected() { return Syntax(pos_); }

bool JsonScanner::Syntax(size_t at) {
  pos_ = at;
  // Keeps the text from being parsed again once an error is recorded; the full parse below is paid
  // for at most once per scanner.
  if (failed()) return false;
  // The parser words every syntax error, so that a text is refused alike whichever reader meets it first.
  auto parsed = ParseJSON(s_);
  if (!parsed) return Fail(parsed.error().message());
  // Reached when the text itself parses but the caller asked for something else, such as ReadNull
  // on a string.
  return Fail(fmt::format("syntax error at offset {}", at));
}

bool JsonScanner::Expect(char c) {
  if (failed()) return false;
  pos_ = skipSpace(s_.data(), s_.size(), pos_);
  if (pos_ >= s_.size() || s_[pos_] != c) return Unexpected();
  ++pos_;
  return true;
}

// Moves pos_ past white space, which the readers rely on to start at the token. Invalid means an
// earlier failure or a byte that starts no value; the latter records no error here.
JsonKind JsonScanner::Peek() {
  if (failed()) return JsonKind::Invalid;
  pos_ = skipSpace(s_.data(), s_.size(), pos_);
  if (pos_ >= s_.size()) return JsonKind::End;
  char c = s_[pos_];
  switch (c) {
    case '{': return JsonKind::Object;
    case '[': return JsonKind::Array;
    case '"': return JsonKind::String;
    case 't': return JsonKind::True;
    case 'f': return JsonKind::False;
    case 'n': return JsonKind::Null;
    default: break;
  }
  if (c == '-' || isDigit(c)) return JsonKind::Number;
  return JsonKind::Invalid;
}

bool JsonScanner::EnterObject() {
  if (!Expect('{')) return false;
  first_.push_back(true);
  return true;
}

bool JsonScanner::EnterArray() {
  if (!Expect('[')) return false;
  first_.push_back(true);
  return true;
}

// False means either the end of the container or a failure, so callers check failed() after their
// loop. For [1,2] the calls return true before 1, take the comma and return true before 2, then
// take the bracket and return false.
bool JsonScanner::Separator(char close) {
  if (failed() || first_.empty()) return false;
  pos_ = skipSpace(s_.data(), s_.size(), pos_);
  if (pos_ >= s_.size()) return Unexpected();
  if (s_[pos_] == close) {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (s_[pos_] != ',') return Unexpected();
    ++pos_;
  }
  first_.back() = false;
  return true;
}

bool JsonScanner::NextMember(std::string& key) { return Separator('}') && ReadString(&key) && Expect(':'); }

bool JsonScanner::NextElement() { return Separator(']'); }

bool JsonScanner::ReadString(std::string* out) {
  if (!Expect('"')) return false;
  // Expect has consumed the quote, but String starts from the opening quote, so step back onto it.
  --pos_;
  JsonWalker w{*this};
  std::string_view body;
  bool escaped = false;
  if (!w.String(body, escaped)) return false;
  if (out == nullptr) return true;
  if (escaped) {
    decodeEscaped(body, *out);
  } else {
    out->assign(body);
  }
  if (!ValidUTF8(*out)) *out = ToValidUTF8(*out);
  return true;
}

bool JsonScanner::ReadNumberToken(std::string_view& token) {
  if (Peek() != JsonKind::Number) return failed() ? false : Unexpected();
  JsonWalker w{*this};
  return w.Number(token);
}

bool JsonScanner::ReadUint64(uint64_t& out, std::string_view what) {
  std::string_view token;
  if (!ReadNumberToken(token)) return false;
  // from_chars stops at the first byte it cannot use: 1.5 and 1e3 end short of the token, -1 does
  // not start, and 18446744073709551616 is out of range. In the first two cases out has already
  // been written, so it counts only when true is returned.
  auto res = std::from_chars(token.data(), token.data() + token.size(), out);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
    return Fail(fmt::format("{}: {} is not an unsigned 64-bit integer", what, token));
  }
  return true;
}

bool JsonScanner::ReadInt64(int64_t& out, std::string_view what) {
  std::string_view token;
  if (!ReadNumberToken(token)) return false;
  auto res = std::from_chars(token.data(), token.data() + token.size(), out);
  if (res.ec != std::errc() || res.ptr != token.data() + token.size()) {
    return Fail(fmt::format("{}: {} is not a 64-bit integer", what, token));
  }
  return true;
}

bool JsonScanner::ReadBool(bool& out) {
  JsonKind k = Peek();
  if (k != JsonKind::True && k != JsonKind::False) return failed() ? false : Unexpected();
  JsonWalker w{*this};
  // Peek judged the first byte alone, so out is set before the word is checked; tru sets it and
  // still returns false.
  out = k == JsonKind::True;
  return w.Literal(out ? "true" : "false");
}

bool JsonScanner::ReadNull() {
  if (Peek() != JsonKind::Null) return failed() ? false : Unexpected();
  JsonWalker w{*this};
  return w.Literal("null");
}

bool JsonScanner::SkipValue(std::string_view* span) {
  if (failed()) return false;
  pos_ = skipSpace(s_.data(), s_.size(), pos_);
  size_t start = pos_;
  JsonWalker w{*this};
  SkipEmitter e;
  if (!w.Walk(e)) return false;
  // The span excludes white space around the value and points into the scanned text, so it is
  // valid only as long as that text.
  if (span != nullptr) *span = s_.substr(start, pos_ - start);
  return true;
}

bool JsonScanner::Finish() {
  if (failed()) return false;
  pos_ = skipSpace(s_.data(), s_.size(), pos_);
  if (pos_ < s_.size()) return Syntax(pos_);
  return true;
}

// The walk appends to out while it reads raw, so raw must not point into out: growth could move
// the buffer under it.
Status AppendReformattedJSON(std::string& out, std::string_view raw, JsonStyle style, int depth) {
  size_t mark = out.size();
  JsonScanner sc(raw);
  JsonWalker w{sc};
  ReformatEmitter e{out, style, depth};
  // Finish is needed because Walk stops after one value; without it {} x would be accepted. On
  // either failure, out is cut back to its former length.
  if (!w.Walk(e) || !sc.Finish()) {
    out.resize(mark);
    return Fail(Error(sc.error()));
  }
  return {};
}

}  // namespace skarnolith::platform
