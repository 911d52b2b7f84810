#include "platform/json.h"

#include <charconv>
#include <cmath>

#include "platform/utf8.h"

namespace skarnolith::platform {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// An output that only counts the bytes written to it, for the size of an encoding without building it.
struct SizeCounter {
  size_t n = 0;
  void push_back(char) { ++n; }
  void append(std::string_view s) { n += s.size(); }
  void append(const char* first, const char* last) { n += static_cast<size_t>(last - first); }
  void append(size_t count, char) { n += count; }
  SizeCounter& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
};

template <typename Out>
void AppendString(Out& out, std::string_view s, bool escape_html);

template <typename Out>
void AppendFloat(Out& out, double d) {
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
    out.append(static_cast<size_t>(st.indent * d), ' ');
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
      AppendFloat(out, v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>(), st.escape_html);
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
        if (st.indent >= 0) newline(depth + 1);
        Write(out, e, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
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
        if (st.indent >= 0) newline(depth + 1);
        AppendString(out, it.key(), st.escape_html);
        out.push_back(':');
        if (st.indent >= 0) out.push_back(' ');
        Write(out, it.value(), st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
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

template <typename Out>
void AppendString(Out& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && !(escape_html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) { AppendString(out, s, escape_html); }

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

std::string WriteJSON(const OrderedJson& v, JsonStyle style) {
  std::string out;
  Write(out, v, style, 0);
  return out;
}

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }

namespace {
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
}  // namespace

std::optional<std::string> JsonString(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> JsonBool(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<double> JsonNumber(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  if (m == nullptr || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

const Json* JsonObject(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

const Json* JsonArray(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}

const Json* JsonMemberFold(const Json& obj, std::string_view key) {
  if (const Json* exact = Member(obj, key)) return exact;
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
