// The program's JSON: one writer with fixed output rules, a tolerant parser and lenient member readers.
//
// Written JSON is compact, object members in ascending byte order (Json) or in insertion order (OrderedJson, for
// records whose member order is fixed), <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid
// UTF-8 as \ufffd, 64-bit integers exact and floats in the shortest form that reads back the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace skarnolith::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct JsonStyle {
  int Indent = -1;            // < 0: compact; otherwise spaces per level, members as "key": value
  bool EscapeHTML = true;    // <, > and & as \u003c \u003e \u0026
};

std::string WriteJSON(const Json& v, JsonStyle style = {});
std::string WriteJSON(const OrderedJson& v, JsonStyle style = {});
// Appends WriteJSON(v, style) to out.
void AppendJSON(std::string& out, const Json& v, JsonStyle style = {});
// The length in bytes of WriteJSON(v, style), computed without building the text.
size_t EncodedJSONSize(const Json& v, JsonStyle style = {});
// Appends s as a quoted JSON string under the writer's rules.
void AppendJSONString(std::string& out, std::string_view s, bool escape_html = true);
// Where the text of a JSON string read from its opening quote ends: End is the offset just past its closing quote
// or, when !Ok, the offset the parser's syntax error points at. Escaped: the string holds a backslash escape.
struct JsonStringScan {
  size_t End = 0;
  bool Ok = false;
  bool Escaped = false;
};
// Appends, as AppendJSONString would append the string it denotes, the JSON string whose text starts at text[at]
// (its opening quote), checking it as the parser does in the same pass; escapes already in the writer's form are
// copied as they are. On failure the caller discards what was appended.
JsonStringScan AppendJSONStringText(std::string& out, std::string_view text, size_t at, bool escape_html = true);
// The same check of the JSON string at text[at], appending nothing.
JsonStringScan CheckJSONStringText(std::string_view text, size_t at);

// Parses one JSON text. Invalid UTF-8 inside strings reads as U+FFFD instead of failing. Errors read like
// "invalid character 'x' looking for beginning of value" style messages from the parser, prefixed by nothing.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// Lenient readers: a member that is absent or of another type reads as nothing.
std::optional<std::string> JsonString(const Json& obj, std::string_view key);
std::optional<bool> JsonBool(const Json& obj, std::string_view key);
std::optional<double> JsonNumber(const Json& obj, std::string_view key);
const Json* JsonObject(const Json& obj, std::string_view key);
const Json* JsonArray(const Json& obj, std::string_view key);
// The member whose name equals key without regard to ASCII case (an exact match wins).
const Json* JsonMemberFold(const Json& obj, std::string_view key);

}  // namespace skarnolith::platform
