/*
 * Rewrites a JSON schema recursively into a simpler one, leaving the input untouched. CleanSchema
 * copies arrays and objects level by level, drops the listed keywords, and uses the helpers to
 * reduce unions and constants to a single type or text value. Scalars come back unchanged.
 */
#include "provider/schema.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace skarnolith::provider {

using platform::Json;

namespace {

// Matched as schema keywords at each level, and the whole value under such a key goes with it.
// Names directly inside "properties" are exempt.
constexpr std::array<std::string_view, 11> kDropped = {
    "$id",           "$schema",       "default",          "examples",         "definitions",         "maxProperties",
    "minProperties", "propertyNames", "exclusiveMaximum", "exclusiveMinimum", "additionalProperties"};

bool dropped(std::string_view key) {
  for (std::string_view d : kDropped) {
    if (key == d) return true;
  }
  return false;
}

// ["null", "integer"] gives "integer"; a list with nothing but "null" falls back to "string".
std::string firstNonNullType(const Json& types) {
  for (const Json& t : types) {
    if (t.is_string() && t.get_ref<const std::string&>() != "null") return t.get<std::string>();
  }
  return "string";
}

std::string firstAlternativeType(const Json& alternatives) {
  if (!alternatives.is_array()) return "string";
  for (const Json& alt : alternatives) {
    // Alternatives without a type string are passed over: [{"$ref": "x"}, {"type": "number"}]
    // gives "number".
    if (auto t = platform::JsonString(alt, "type")) return *t;
  }
  return "string";
}

// A value as plain text: strings as they are, numbers in their shortest non-exponent form.
std::string plainText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer() || v.is_number_unsigned()) return platform::WriteJSON(v);
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return platform::WriteJSON(v);
    char buf[512];
    // Fixed notation writes 1e21 as 1 followed by 21 zeros. The longest shortest-form double needs
    // well under 512 characters, even with its sign and leading zeros.
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec == std::errc()) return std::string(buf, res.ptr);
  }
  return platform::WriteJSON(v);
}

}  // namespace

Json CleanSchema(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& e : value) out.push_back(CleanSchema(e));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (dropped(key)) continue;
    if (key == "type" && it->is_array()) {
      out["type"] = firstNonNullType(*it);
    } else if (key == "oneOf" || key == "anyOf") {
      out["type"] = firstAlternativeType(*it);
    } else if (key == "const") {
      // The constant is stored as text whatever its type: 5 becomes ["5"] and true becomes
      // ["true"].
      out["enum"] = Json::array({plainText(*it)});
      if (!out.contains("type")) out["type"] = "string";
    } else if (key == "properties" && it->is_object()) {
      // Member names here are parameter names, not keywords: a parameter called "default" or "type" stays.
      Json props = Json::object();
      // Only the names are exempt; each parameter's own schema is cleaned like any other.
      for (auto p = it->begin(); p != it->end(); ++p) props[p.key()] = CleanSchema(*p);
      out[key] = std::move(props);
    } else {
      out[key] = CleanSchema(*it);
    }
  }
  return out;
}

}  // namespace skarnolith::provider
