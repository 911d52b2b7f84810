#include "platform/json.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/byte_scan.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace skarnolith::platform {

namespace {

// An output that only counts the bytes written to it, for the size of an encoding without building it.
struct SizeCounter {
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(std::string_view s) { n += s.size(); }
  void append(const char* first, const char* last) { n += static_cast<size_t>(last - first); }
  void append(size_t count, char) { n += count; }
  void append(const char*, size_t count) { n += count; }
  SizeCounter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

template <typename Out>
void appendString(Out& out, std::string_view s, bool escape_html);

template <typename Out>
void appendFloat(Out& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Plain notation for ordinary magnitudes, exponent form for very small and very large ones.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t n = s.size();
  if (exp && n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
    // "1e-07" reads "1e-7".
    out.append(s.substr(0, n - 2));
    out.push_back(s[n - 1]);
    return;
  }
  out.append(s);
}

template <typename Out, typename J>
void Write(Out& out, const J& v, const JsonStyle& st, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(st.Indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case nlohmann::json::value_t::number_float:
      appendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      appendString(out, v.template get_ref<const std::string&>(), st.EscapeHTML);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (st.Indent >= 0) newline(depth + 1);
        Write(out, e, st, depth + 1);
      }
      if (st.Indent >= 0) newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (st.Indent >= 0) newline(depth + 1);
        appendString(out, it.key(), st.EscapeHTML);
        out.push_back(':');
        if (st.Indent >= 0) out.push_back(' ');
        Write(out, it.value(), st, depth + 1);
      }
      if (st.Indent >= 0) newline(depth);
      out.push_back('}');
      return;
    }
  }
}

template <typename J>
Result<J> Parse(std::string_view text) {
  std::string fixed;
  if (!ValidUTF8(text)) {
    fixed = ToValidUTF8(text);
    text = fixed;
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != std::string::npos) {
      msg.erase(0, close + 2);
    }
    return Fail(Error(msg));
  }
}

// What the escaper reads: a string itself (kString), or the text of a JSON string from its opening quote, checked as
// the parser checks it while it is written (kText) or checked only (kCheck).
enum class Source { kString, kText, kCheck };

// Bytes that end a run the writer copies as it is: '"', '\\' and control bytes and, when writing, bytes of non-ASCII
// characters and (when asked) '<', '>' and '&'.
template <Source kSrc, bool kHTML>
inline bool isEscapeStop(unsigned char c) {
  return c == '\\' || c == '"' || c < 0x20 ||
         (kSrc != Source::kCheck && (c >= 0x80 || (kHTML && (c == '<' || c == '>' || c == '&'))));
}

#if defined(__SSE2__)
template <Source kSrc, bool kHTML>
inline unsigned escapeMask(const char* p) {
  using namespace bytescan;
  Block v = Load(p);
  Block m = Or(Eq(v, '\\'), Control(v));
  if constexpr (kSrc == Source::kCheck || !kHTML) {
    m = Or(m, Eq(v, '"'));
  } else {
    // '"' (0x22) and '&' (0x26) differ in one bit, as do '<' (0x3c) and '>' (0x3e).
    m = Or(m, Or(Eq(Or(v, Splat(0x04)), '&'), Eq(Or(v, Splat(0x02)), '>')));
  }
  if constexpr (kSrc != Source::kCheck) m = Or(m, v);  // v itself: the sign bit marks bytes >= 0x80
  return Bits(m);
}
#else
template <Source kSrc, bool kHTML>
inline unsigned escapeMask(const char*) {
  return 0;
}
#endif

template <typename Out, size_t N>
inline void put(Out& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// Writes the ASCII character c, which ends a clean run, in its escape.
template <typename Out>
[[gnu::always_inline]] inline void appendEscape(Out& out, unsigned char c) {
  switch (c) {
    case '"': put(out, "\\\""); return;
    case '\\': put(out, "\\\\"); return;
    case '\n': put(out, "\\n"); return;
    case '\r': put(out, "\\r"); return;
    case '\t': put(out, "\\t"); return;
    case '\b': put(out, "\\b"); return;
    case '\f': put(out, "\\f"); return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Writes the character cp (not a surrogate) as the escaper writes it.
template <typename Out>
void appendCharacter(Out& out, char32_t cp, bool escape_html) {
  if (cp < 0x80) {
    auto c = static_cast<unsigned char>(cp);
    if (escape_html ? isEscapeStop<Source::kString, true>(c) : isEscapeStop<Source::kString, false>(c)) {
      appendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
    return;
  }
  if (cp == 0x2028 || cp == 0x2029) {
    out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    return;
  }
  char b[4];
  size_t len = 0;
  if (cp < 0x800) {
    b[len++] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    b[len++] = static_cast<char>(0xE0 | (cp >> 12));
    b[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    b[len++] = static_cast<char>(0xF0 | (cp >> 18));
    b[len++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[len++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  b[len++] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(b, len);
}

// Each byte's value as a hexadecimal digit, -1 for the others.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<int8_t>(HexDigit(static_cast<char>(c)));
  return t;
}();

// The value of the four hexadecimal digits at s[k], or -1 with `bad` at the first byte that is not one.
[[gnu::always_inline]] inline int32_t hex4(std::string_view s, size_t k, size_t& bad) {
  if (k + 4 <= s.size()) {
    auto d = [&](size_t j) -> int32_t { return kHexValue[static_cast<unsigned char>(s[k + j])]; };
    int32_t a = d(0), b = d(1), c = d(2), e = d(3);
    if ((a | b | c | e) >= 0) return (a << 12) | (b << 8) | (c << 4) | e;
  }
  for (size_t end = k + 4; k < end; ++k) {
    if (k >= s.size() || kHexValue[static_cast<unsigned char>(s[k])] < 0) break;
  }
  bad = k;
  return -1;
}

// Whether the escape \u<digits> of cp (not a surrogate) is exactly what the escaper writes for cp.
template <bool kHTML>
inline bool escapeInWriterForm(char32_t cp, const char* digits) {
  if (cp == 0x2028 || cp == 0x2029) return true;
  if (cp >= 0x80 || !isEscapeStop<Source::kString, kHTML>(static_cast<unsigned char>(cp))) return false;
  switch (cp) {
    case '"': case '\\': case '\n': case '\r': case '\t': case '\b': case '\f': return false;  // written short
    default: break;
  }
  auto lower = [](char c) { return c < 'A' || c > 'F'; };  // "00" leads, only the last two digits may be letters
  return lower(digits[2]) && lower(digits[3]);
}

// The one JSON string escaper. Clean runs are copied whole; each other byte or character is written in its escape.
// For kString, s is the string and `at` its first byte. For kText and kCheck, s[at] is the opening quote of a JSON
// string's text: it is checked as the parser checks it (control bytes, escapes, surrogate pairs) in the same pass
// that writes it, escapes already in the escaper's form are copied and the others decoded and written as the escaper
// writes their characters. kCheck writes nothing (out is a counter).
template <Source kSrc, bool kHTML, typename Out>
JsonStringScan escapeAs(Out& out, std::string_view s, size_t at) {
  constexpr bool kEmit = kSrc != Source::kCheck;
  constexpr bool kJSON = kSrc != Source::kString;
  const char* p = s.data();
  size_t n = s.size();
  size_t i = kJSON ? at + 1 : at;
  size_t start = at;  // a JSON string's quotes are copied with the runs they open and close
  bool escaped = false;
  auto fail = [&](size_t where) { return JsonStringScan{.End = where, .Ok = false, .Escaped = escaped}; };
  bytescan::StopFinder<isEscapeStop<kSrc, kHTML>, escapeMask<kSrc, kHTML>> stops(p, n);
  if constexpr (kSrc == Source::kString) out.push_back('"');
  for (;;) {
    i = stops.Next(i);
    if (i >= n) {
      if constexpr (kJSON) return fail(n);  // no closing quote
      break;
    }
    auto c = static_cast<unsigned char>(p[i]);
    if (kEmit && c >= 0x80) {
      Rune r = DecodeRune(s, i);
      bool invalid = r.Value == kRuneError && r.Size == 1;
      if (!invalid && r.Value != 0x2028 && r.Value != 0x2029) {
        i += static_cast<size_t>(r.Size);  // a character copied as it is
        continue;
      }
      out.append(p + start, i - start);
      if (invalid) {
        put(out, "\\ufffd");
      } else {
        appendCharacter(out, r.Value, kHTML);
      }
      i += static_cast<size_t>(r.Size);
      start = i;
      continue;
    }
    if constexpr (kJSON) {
      if (c == '"') {
        if constexpr (kEmit) out.append(p + start, i + 1 - start);
        return {.End = i + 1, .Ok = true, .Escaped = escaped};
      }
      if (c < 0x20) return fail(i);
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n) return fail(n);
        char e = p[i + 1];
        switch (e) {
          case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
            i += 2;  // as the escaper writes them
            continue;
          case '/':
            if constexpr (kEmit) {
              out.append(p + start, i - start);
              out.push_back('/');
            }
            i += 2;
            start = i;
            continue;
          case 'u': break;
          default: return fail(i + 1);
        }
        size_t esc = i;
        size_t bad = 0;
        int32_t v = hex4(s, i + 2, bad);
        if (v < 0) return fail(bad);
        auto cp = static_cast<char32_t>(v);
        i += 6;
        // A surrogate escape stands only as the first half of a pair directly followed by the second.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(esc);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 1 >= n || p[i] != '\\' || p[i + 1] != 'u') return fail(i);
          int32_t lo = hex4(s, i + 2, bad);
          if (lo < 0) return fail(bad);
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(i);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          i += 6;
        } else if (!kEmit || escapeInWriterForm<kHTML>(cp, p + esc + 2)) {
          continue;
        }
        if constexpr (kEmit) {
          out.append(p + start, esc - start);
          appendCharacter(out, cp, kHTML);
        }
        start = i;
        continue;
      }
    }
    if constexpr (kEmit) {
      out.append(p + start, i - start);
      appendEscape(out, c);
    }
    start = ++i;
  }
  out.append(p + start, i - start);
  out.push_back('"');
  return {.End = n, .Ok = true, .Escaped = escaped};
}

template <Source kSrc, typename Out>
JsonStringScan escape(Out& out, std::string_view s, size_t at, bool escape_html) {
  return escape_html ? escapeAs<kSrc, true>(out, s, at) : escapeAs<kSrc, false>(out, s, at);
}

template <typename Out>
void appendString(Out& out, std::string_view s, bool escape_html) {
  escape<Source::kString>(out, s, 0, escape_html);
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) { appendString(out, s, escape_html); }

JsonStringScan AppendJSONStringText(std::string& out, std::string_view text, size_t at, bool escape_html) {
  return escape<Source::kText>(out, text, at, escape_html);
}

JsonStringScan CheckJSONStringText(std::string_view text, size_t at) {
  SizeCounter none;
  return escapeAs<Source::kCheck, false>(none, text, at);
}

size_t EncodedJSONSize(const Json& v, JsonStyle style) {
  SizeCounter counter;
  Write(counter, v, style, 0);
  return counter.n;
}

std::string WriteJSON(const Json& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}

void AppendJSON(std::string& out, const Json& v, JsonStyle style) { Write(out, v, style, 0); }

std::string WriteJSON(const OrderedJson& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }

namespace {
const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> JsonString(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> JsonBool(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<double> JsonNumber(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

const Json* JsonObject(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const Json* JsonArray(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

const Json* JsonMemberFold(const Json& obj, std::string_view key) {
  if (const Json* exact = member(obj, key)) return exact;
  if (!obj.is_object()) return nullptr;
  auto fold_eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (fold_eq(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace skarnolith::platform
