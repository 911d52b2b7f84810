/*
 * Walks a JSON value and its schema together and collects a readable sentence for each mismatch
 * instead of stopping at the first. SchemaProblems starts one Checker at the root with an empty
 * path; Check tests the type, then hands the value to the checks that fit its kind, and the array
 * and object checks call Check again for their members. The path grows on the way down, so a
 * nested problem names its place, such as `filters.tags[2]`, and the shared problems list keeps
 * the order of the walk.
 */
#include "agentbridge/arguments.h"

#include <cmath>

#include "platform/utf8.h"

namespace skarnolith::agentbridge {

using platform::Json;

namespace {

std::string num(const Json& n) { return platform::WriteJSON(n); }

// A float with no fraction counts as an integer: 3.0 passes and 3.5 fails. The finite test is
// needed because truncating infinity gives infinity again.
bool isInteger(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool hasType(const Json& v, const std::string& type) {
  if (type == "string") return v.is_string();
  if (type == "integer") return isInteger(v);
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  if (type == "null") return v.is_null();
  return true;  // a type name this checker does not know restricts nothing
}

// The declared type names of a schema; empty when it declares none.
std::vector<std::string> Types(const Json& schema) {
  std::vector<std::string> out;
  auto it = schema.find("type");
  if (it == schema.end()) return out;
  if (it->is_string()) out.push_back(it->get<std::string>());
  // Entries that are not strings are skipped; a list with no string in it leaves the result empty,
  // which Check treats as no type restriction.
  if (it->is_array()) {
    for (const Json& t : *it) {
      if (t.is_string()) out.push_back(t.get<std::string>());
    }
  }
  return out;
}

std::string article(const std::string& type) {
  return (type == "integer" || type == "array" || type == "object") ? "an " + type : "a " + type;
}

std::string subject(const std::string& path) { return path.empty() ? "arguments" : "argument `" + path + "`"; }

std::string child(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

class Checker {
 public:
  std::vector<std::string> problems;

  void Check(const Json& schema, const Json& v, const std::string& path) {
    // A schema that is not an object, such as a plain true, restricts nothing.
    if (!schema.is_object()) return;
    auto types = Types(schema);
    if (!types.empty()) {
      bool ok = false;
      // One matching name is enough. For ["string", "null"] the value 5 fails both and the message
      // ends "must be a string or a null".
      for (const auto& t : types) ok = ok || hasType(v, t);
      if (!ok) {
        std::string want;
        for (size_t i = 0; i < types.size(); ++i) want += (i ? " or " : "") + article(types[i]);
        problems.push_back(subject(path) + " must be " + want);
        // Stops here because the remaining checks assume a value of an accepted type; one wrong
        // type gives one problem, not several.
        return;
      }
    }
    CheckEnum(schema, v, path);
    if (v.is_number()) CheckBounds(schema, v, path);
    if (v.is_string()) CheckLength(schema, v.get_ref<const std::string&>(), path);
    if (v.is_array()) CheckArray(schema, v, path);
    if (v.is_object()) CheckObject(schema, v, path);
  }

 private:
  void CheckEnum(const Json& schema, const Json& v, const std::string& path) {
    auto it = schema.find("enum");
    if (it == schema.end() || !it->is_array()) return;
    std::string allowed;
    for (const Json& e : *it) {
      // JSON equality compares numbers by value, so 1 matches an allowed 1.0. The list of allowed
      // values is used only when nothing matches.
      if (e == v) return;
      allowed += (allowed.empty() ? "" : ", ") + platform::WriteJSON(e);
    }
    problems.push_back(subject(path) + " must be one of " + allowed);
  }

  void CheckBounds(const Json& schema, const Json& v, const std::string& path) {
    double x = v.get<double>();
    // The predicate returns true when the bound is broken, with the value first and the bound
    // second. For exclusiveMinimum 0 the value 0 gives 0 <= 0, hence "must be greater than 0". A
    // bound that is missing or not a number is ignored.
    auto bound = [&](const char* key, auto fails, const char* words) {
      auto it = schema.find(key);
      if (it == schema.end() || !it->is_number()) return;
      if (fails(x, it->template get<double>())) problems.push_back(subject(path) + " must be " + words + " " + num(*it));
    };
    bound("minimum", [](double a, double b) { return a < b; }, "at least");
    bound("maximum", [](double a, double b) { return a > b; }, "at most");
    bound("exclusiveMinimum", [](double a, double b) { return a <= b; }, "greater than");
    bound("exclusiveMaximum", [](double a, double b) { return a >= b; }, "less than");
  }

  void CheckLength(const Json& schema, const std::string& s, const std::string& path) {
    // Counts characters, not bytes, so a two-byte "é" uses up one of maxLength.
    size_t n = platform::RuneCount(s);
    if (auto it = schema.find("minLength"); it != schema.end() && it->is_number() && n < it->get<double>()) {
      problems.push_back(subject(path) + " must be at least " + num(*it) + " characters long");
    }
    if (auto it = schema.find("maxLength"); it != schema.end() && it->is_number() && n > it->get<double>()) {
      problems.push_back(subject(path) + " must be at most " + num(*it) + " characters long");
    }
  }

  void CheckArray(const Json& schema, const Json& v, const std::string& path) {
    if (auto it = schema.find("minItems"); it != schema.end() && it->is_number() && v.size() < it->get<double>()) {
      problems.push_back(subject(path) + " must have at least " + num(*it) + " items");
    }
    if (auto it = schema.find("maxItems"); it != schema.end() && it->is_number() && v.size() > it->get<double>()) {
      problems.push_back(subject(path) + " must have at most " + num(*it) + " items");
    }
    auto items = schema.find("items");
    // Only a single schema for all elements is applied; a list of schemas under "items" is
    // ignored.
    if (items == schema.end() || !items->is_object()) return;
    for (size_t i = 0; i < v.size(); ++i) Check(*items, v[i], fmt::format("{}[{}]", path, i));
  }

  void CheckObject(const Json& schema, const Json& v, const std::string& path) {
    // Stands in when "properties" is absent or no object, so the lookups below can use props
    // without another test. It is static because props is a reference to it.
    static const Json kNoProperties = Json::object();
    auto props_it = schema.find("properties");
    const Json& props = (props_it != schema.end() && props_it->is_object()) ? *props_it : kNoProperties;
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const Json& name : *req) {
        // Presence is all that counts here: a member set to null is not missing, and its type is
        // judged in the loop below.
        if (!name.is_string() || v.contains(name.get<std::string>())) continue;
        const std::string& key = name.get_ref<const std::string&>();
        auto decl = props.find(key);
        // The string wording is used only when "string" is the sole declared type; ["string",
        // "null"] gets the general wording.
        bool is_string = decl != props.end() && decl->is_object() && Types(*decl) == std::vector<std::string>{"string"};
        problems.push_back(std::string(is_string ? "missing required string argument: " : "missing required argument: ") +
                           child(path, key));
      }
    }
    auto extra = schema.find("additionalProperties");
    for (const auto& [key, value] : v.items()) {
      if (auto decl = props.find(key); decl != props.end()) {
        // A declared member is checked against its own schema alone and never reaches the
        // additionalProperties rules.
        Check(*decl, value, child(path, key));
        continue;
      }
      // Undeclared members are accepted when additionalProperties is absent or true, reported when
      // it is false, and checked against it when it is a schema.
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->get<bool>()) {
        problems.push_back("unexpected argument `" + child(path, key) + "`");
      } else if (extra->is_object()) {
        Check(*extra, value, child(path, key));
      }
    }
  }
};

}  // namespace

std::vector<std::string> SchemaProblems(const Json& schema, const Json& value) {
  Checker c;
  c.Check(schema, value, "");
  // The move is needed because a member of a local object is not moved out implicitly; without it
  // the list would be copied.
  return std::move(c.problems);
}

}  // namespace skarnolith::agentbridge
