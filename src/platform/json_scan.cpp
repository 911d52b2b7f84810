#include "platform/json_scan.h"

#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/utf8.h"

namespace skarnolith::platform {

namespace {

constexpr uint64_t kSpaces = 0x2020202020202020ULL;

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

#if defined(__SSE2__)
// Bit k set when byte k of the 16 at p is '"', '\\' or a control byte.
inline unsigned StringStopMask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i ctl = _mm_set1_epi8(0x1f);
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                             _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
// Bit k set when byte k needs attention when re-escaping a string body: '\\', '<', '>', '&' or a byte >= 0x80.
inline unsigned EscapeMask(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(hit, v)));  // the sign bit marks bytes >= 0x80
}
#else
inline unsigned StringStopMask(const char*) { return 0; }
inline unsigned EscapeMask(const char*) { return 0; }
#endif

inline bool IsStringStop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
inline bool IsEscapeStop(unsigned char c) { return c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80; }

// The first byte at or after i for which Stop holds; Mask finds the same bytes sixteen at a time.
template <bool (*Stop)(unsigned char), unsigned (*Mask)(const char*)>
inline size_t FindStop(const char* p, size_t n, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    if (unsigned m = Mask(p + i); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  for (; i < n; ++i) {
    if (Stop(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

// The end of a plain run inside a string: '"', '\\' or a control byte.
inline size_t FindStringStop(const char* p, size_t n, size_t i) {
  return FindStop<IsStringStop, StringStopMask>(p, n, i);
}
// The first byte of a string body that re-escaping cannot copy as it is.
inline size_t FindEscapeStop(const char* p, size_t n, size_t i) {
  return FindStop<IsEscapeStop, EscapeMask>(p, n, i);
}

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline size_t SkipSpace(const char* p, size_t n, size_t i) {
  while (i < n) {
    char c = p[i];
    if (c == ' ') {
      // Indentation comes in long runs of spaces.
      while (i + 8 <= n && Load8(p + i) == kSpaces) i += 8;
      while (i < n && p[i] == ' ') ++i;
      continue;
    }
    if (!IsJsonSpace(c)) break;
    ++i;
  }
  return i;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline bool IsShortEscape(char e) {
  switch (e) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char32_t Hex4(std::string_view s, size_t at) {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(HexValue(s[at + k]));
  return v;
}

std::string CharText(unsigned char c) {
  if (c >= 0x20 && c < 0x7f && c != '\'') return fmt::format("'{}'", static_cast<char>(c));
  if (c == '\'') return "'\\''";
  return fmt::format("'\\x{:02x}'", c);
}

// Unescapes a validated string body that holds at least one backslash escape.
void DecodeEscaped(std::string_view body, std::string& out) {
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
    char32_t cp = Hex4(body, k);
    k += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && k + 6 <= body.size() && body[k] == '\\' && body[k + 1] == 'u') {
      char32_t lo = Hex4(body, k + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        k += 6;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kRuneError;
    AppendRune(out, cp);
  }
}

// Appends a validated string body (the text between its quotes) as the writer writes the string it denotes, in one
// pass: plain runs and escapes already in the writer's form are copied, everything else is re-encoded.
void AppendReescaped(std::string& out, std::string_view body, bool escape_html, std::string& scratch) {
  const char* p = body.data();
  size_t n = body.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) { out.append(p + start, upto - start); };
  out.push_back('"');
  for (;;) {
    i = FindEscapeStop(p, n, i);
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      char e = p[i + 1];
      if (e != '/' && e != 'u') {
        i += 2;  // \" \\ \b \f \n \r \t: as the writer writes them
        continue;
      }
      flush(i);
      size_t end = i + (e == 'u' ? 6 : 2);
      if (e == 'u' && end + 6 <= n && p[end] == '\\' && p[end + 1] == 'u') {
        char32_t hi = Hex4(body, i + 2);
        char32_t lo = Hex4(body, end + 2);
        if (hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF) end += 6;
      }
      DecodeEscaped(body.substr(i, end - i), scratch);
      std::string quoted;
      AppendJSONString(quoted, scratch, escape_html);
      out.append(quoted, 1, quoted.size() - 2);
      i = start = end;
      continue;
    }
    if (c < 0x80) {  // '<', '>' or '&'
      ++i;
      if (!escape_html) continue;
      flush(i - 1);
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      start = i;
      continue;
    }
    Rune r = DecodeRune(body, i);
    if (r.value == kRuneError && r.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      flush(i);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.size);
  }
  flush(n);
  out.push_back('"');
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
  JsonScanner& sc;

  bool String(std::string_view& body, bool& escaped) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    size_t start = sc.pos_ + 1;
    size_t j = start;
    escaped = false;
    for (;;) {
      j = FindStringStop(p, n, j);
      if (j >= n) {
        sc.pos_ = n;
        return sc.Unexpected();
      }
      unsigned char c = static_cast<unsigned char>(p[j]);
      if (c == '"') {
        body = sc.s_.substr(start, j - start);
        sc.pos_ = j + 1;
        return true;
      }
      if (c != '\\') {
        sc.pos_ = j;
        return sc.Fail(fmt::format("invalid character {} in string literal at offset {}", CharText(c), j));
      }
      escaped = true;
      if (j + 1 >= n) {
        sc.pos_ = n;
        return sc.Unexpected();
      }
      char e = p[j + 1];
      if (IsShortEscape(e)) {
        j += 2;
        continue;
      }
      if (e != 'u') {
        sc.pos_ = j + 1;
        return sc.Fail(fmt::format("invalid character {} in string escape code at offset {}",
                                   CharText(static_cast<unsigned char>(e)), j + 1));
      }
      for (size_t k = j + 2; k < j + 6; ++k) {
        if (k >= n) {
          sc.pos_ = n;
          return sc.Unexpected();
        }
        if (HexValue(p[k]) < 0) {
          sc.pos_ = k;
          return sc.Fail(fmt::format("invalid character {} in \\u hexadecimal character escape at offset {}",
                                     CharText(static_cast<unsigned char>(p[k])), k));
        }
      }
      j += 6;
    }
  }

  bool Number(std::string_view& token) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    size_t i = sc.pos_;
    size_t start = i;
    auto digits = [&]() -> bool {
      if (i >= n || !IsDigit(p[i])) {
        sc.pos_ = i;
        return sc.Unexpected();
      }
      while (i < n && IsDigit(p[i])) ++i;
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
    if (i < n && (p[i] == 'e' || p[i] == 'E')) {
      ++i;
      if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
      if (!digits()) return false;
    }
    token = sc.s_.substr(start, i - start);
    sc.pos_ = i;
    return true;
  }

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
    if (c == '-' || IsDigit(c)) return Number(token);
    if (c == 't') ok = Literal("true");
    else if (c == 'f') ok = Literal("false");
    else if (c == 'n') ok = Literal("null");
    else return sc.Unexpected();
    if (ok) token = sc.s_.substr(start, sc.pos_ - start);
    return ok;
  }

  template <class Emit>
  bool Key(Emit& emit) {
    const char* p = sc.s_.data();
    size_t n = sc.s_.size();
    sc.pos_ = SkipSpace(p, n, sc.pos_);
    if (sc.pos_ >= n || p[sc.pos_] != '"') return sc.Unexpected();
    std::string_view body;
    bool escaped = false;
    if (!String(body, escaped)) return false;
    emit.Key(body, escaped);
    sc.pos_ = SkipSpace(p, n, sc.pos_);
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
    size_t& i = sc.pos_;
    std::string stack;
    for (;;) {
      i = SkipSpace(p, n, i);
      if (i >= n) return sc.Unexpected();
      char c = p[i];
      if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        size_t j = SkipSpace(p, n, i + 1);
        if (j < n && p[j] == close) {
          emit.Empty(c, close);
          i = j + 1;
        } else {
          emit.Open(c);
          stack.push_back(c);
          i = j;
          if (c == '{' && !Key(emit)) return false;
          continue;
        }
      } else if (c == '"') {
        std::string_view body;
        bool escaped = false;
        if (!String(body, escaped)) return false;
        emit.String(body, escaped);
      } else {
        std::string_view token;
        if (!Scalar(token)) return false;
        emit.Scalar(token);
      }
      // After a value: close containers until a separator starts the next value.
      for (;;) {
        if (stack.empty()) return true;
        i = SkipSpace(p, n, i);
        if (i >= n) return sc.Unexpected();
        char top = stack.back();
        char close = top == '{' ? '}' : ']';
        if (p[i] == ',') {
          ++i;
          emit.Comma();
          if (top == '{' && !Key(emit)) return false;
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

struct SkipEmitter {
  void Empty(char, char) {}
  void Open(char) {}
  void Close(char) {}
  void Comma() {}
  void Colon() {}
  void Key(std::string_view, bool) {}
  void String(std::string_view, bool) {}
  void Scalar(std::string_view) {}
};

struct ReformatEmitter {
  std::string& out;
  JsonStyle style;
  int depth;
  std::string scratch;

  void Newline() {
    if (style.indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(style.indent) * static_cast<size_t>(depth), ' ');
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
    --depth;
    Newline();
    out.push_back(c);
  }
  void Comma() {
    out.push_back(',');
    Newline();
  }
  void Colon() {
    out.push_back(':');
    if (style.indent >= 0) out.push_back(' ');
  }
  void Key(std::string_view body, bool escaped) { String(body, escaped); }
  void String(std::string_view body, bool) { AppendReescaped(out, body, style.escape_html, scratch); }
  void Scalar(std::string_view token) { out.append(token); }
};

}  // namespace

bool JsonScanner::Fail(std::string message) {
  if (err_.empty()) err_ = std::move(message);
  return false;
}

bool JsonScanner::Unexpected() {
  if (pos_ >= s_.size()) return Fail("unexpected end of JSON input");
  return Fail(fmt::format("invalid character {} at offset {}", CharText(static_cast<unsigned char>(s_[pos_])), pos_));
}

bool JsonScanner::Expect(char c) {
  if (failed()) return false;
  pos_ = SkipSpace(s_.data(), s_.size(), pos_);
  if (pos_ >= s_.size() || s_[pos_] != c) return Unexpected();
  ++pos_;
  return true;
}

JsonKind JsonScanner::Peek() {
  if (failed()) return JsonKind::Invalid;
  pos_ = SkipSpace(s_.data(), s_.size(), pos_);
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
  if (c == '-' || IsDigit(c)) return JsonKind::Number;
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

bool JsonScanner::Separator(char close) {
  if (failed() || first_.empty()) return false;
  pos_ = SkipSpace(s_.data(), s_.size(), pos_);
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
  --pos_;
  JsonWalker w{*this};
  std::string_view body;
  bool escaped = false;
  if (!w.String(body, escaped)) return false;
  if (out == nullptr) return true;
  if (escaped) {
    DecodeEscaped(body, *out);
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
  pos_ = SkipSpace(s_.data(), s_.size(), pos_);
  size_t start = pos_;
  JsonWalker w{*this};
  SkipEmitter e;
  if (!w.Walk(e)) return false;
  if (span != nullptr) *span = s_.substr(start, pos_ - start);
  return true;
}

bool JsonScanner::Finish() {
  if (failed()) return false;
  pos_ = SkipSpace(s_.data(), s_.size(), pos_);
  if (pos_ < s_.size()) {
    return Fail(fmt::format("invalid character {} after top-level value at offset {}",
                            CharText(static_cast<unsigned char>(s_[pos_])), pos_));
  }
  return true;
}

Status AppendReformattedJSON(std::string& out, std::string_view raw, JsonStyle style, int depth) {
  size_t mark = out.size();
  JsonScanner sc(raw);
  JsonWalker w{sc};
  ReformatEmitter e{out, style, depth, {}};
  if (!w.Walk(e) || !sc.Finish()) {
    out.resize(mark);
    return Fail(Error(sc.error()));
  }
  return {};
}

}  // namespace skarnolith::platform
