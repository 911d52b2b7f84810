// The TOML form of the configuration record. Reading accepts any key order and ignores unknown keys; a value of
// the wrong type is an error naming its line. Writing emits the keys in the record's order: plain values first,
// then the tables and arrays of tables, as TOML requires.
#include <sstream>

#include <toml.hpp>

#include "config/config.h"
#include "platform/utf8.h"

namespace skarnolith::config {

using model::CommandApprovalRule;
using model::NetworkApprovalRule;
using model::ProjectTrustProfile;
using platform::Error;
using platform::Fail;

namespace {

using Value = toml::value;

const char* typeName(const Value& v) {
  switch (v.type()) {
    case toml::value_t::boolean: return "boolean";
    case toml::value_t::integer: return "integer";
    case toml::value_t::floating: return "float";
    case toml::value_t::string: return "string";
    case toml::value_t::array: return "array";
    case toml::value_t::table: return "table";
    // The remaining types a parsed value can have here are TOML's dates and times.
    default: return "date-time";
  }
}

Error typeError(const std::string& key, const Value& v, const char* want) {
  return Error(fmt::format("toml: line {}: key `{}`: expected {}, found {}", v.location().line(), key, want,
                           typeName(v)));
}

// Visits the members of a table that this record knows; unknown members are ignored.
class Reader {
 public:
  // Keeps a reference, so the parsed value must outlive the reader.
  explicit Reader(const Value& table) : table_(table) {}

  // Null means the key is absent or the value is not a table, and the callers treat both as unset.
  // The pointer leads into the parsed tree and is valid only as long as that tree.
  const Value* Get(const std::string& key) const {
    if (!table_.is_table()) return nullptr;
    const auto& t = table_.as_table();
    auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
  }

  // An absent key leaves the output as it was, while an empty string sets it, so the record can
  // tell the two apart.
  platform::Status Str(const std::string& key, std::optional<std::string>& out) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return Fail(typeError(key, *v, "a string"));
    out = v->as_string().str;
    return {};
  }

  // For fields that are plain strings: goes through the optional overload and keeps the field's
  // existing value when the key is absent.
  platform::Status Str(const std::string& key, std::string& out) const {
    std::optional<std::string> v;
    if (auto s = Str(key, v); !s) return s;
    if (v) out = *v;
    return {};
  }

  platform::Status StrList(const std::string& key, std::vector<std::string>& out) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(typeError(key, *v, "an array of strings"));
    for (const auto& e : v->as_array()) {
      // Passes the element rather than the array, so the error names the line of the bad element
      // in a list spread over several lines.
      if (!e.is_string()) return Fail(typeError(key, e, "a string"));
      out.push_back(e.as_string().str);
    }
    return {};
  }

  platform::Status Bool(const std::string& key, std::optional<bool>& out) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Fail(typeError(key, *v, "a boolean"));
    out = v->as_boolean();
    return {};
  }

  platform::Status Int(const std::string& key, std::optional<int64_t>& out) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_integer()) return Fail(typeError(key, *v, "an integer"));
    out = static_cast<int64_t>(v->as_integer());
    return {};
  }

  platform::Status StrMap(const std::string& key, std::map<std::string, std::string>& out) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_table()) return Fail(typeError(key, *v, "a table of strings"));
    for (const auto& [k, e] : v->as_table()) {
      // The key in the error is dotted to point at the member: a number under env for PATH is
      // reported as env.PATH.
      if (!e.is_string()) return Fail(typeError(key + "." + k, e, "a string"));
      out[k] = e.as_string().str;
    }
    return {};
  }

  // Reads an array of tables by giving each element its own Reader and a fresh item, which
  // read_one fills. An item is added only once it has been read without error, and the first
  // failure ends the whole read.
  template <typename T, typename F>
  platform::Status Tables(const std::string& key, std::vector<T>& out, F read_one) const {
    const Value* v = Get(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return Fail(typeError(key, *v, "an array of tables"));
    for (const auto& e : v->as_array()) {
      if (!e.is_table()) return Fail(typeError(key, e, "a table"));
      T item;
      if (auto s = read_one(Reader(e), item); !s) return s;
      out.push_back(std::move(item));
    }
    return {};
  }

 private:
  const Value& table_;
};

// The Str overload follows the type of the field, so a required string and an optional one are
// read by the same call.
platform::Status readNetworkRule(const Reader& r, NetworkApprovalRule& rule) {
  if (auto s = r.Str("action", rule.Action); !s) return s;
  if (auto s = r.Str("protocol", rule.Protocol); !s) return s;
  return r.Str("host", rule.Host);
}

platform::Status readCommandRule(const Reader& r, CommandApprovalRule& rule) {
  if (auto s = r.StrList("prefix", rule.Prefix); !s) return s;
  return r.Str("effect", rule.Effect);
}

// Each step assigns s and tests it at once, so the first bad value stops the read and its error is
// the one returned. A key added here needs a matching line in Encode, or the next save drops it.
platform::Status readProfile(const Reader& r, ProjectTrustProfile& p) {
  platform::Status s;
  if (!(s = r.Str("permission_mode", p.PermissionMode))) return s;
  if (!(s = r.StrList("read_roots", p.ReadRoots))) return s;
  if (!(s = r.StrList("writable_roots", p.WritableRoots))) return s;
  if (!(s = r.Str("shell_approval_mode", p.ShellApprovalMode))) return s;
  if (!(s = r.Str("shell_network_policy", p.ShellNetworkPolicy))) return s;
  if (!(s = r.Str("sandbox_mode", p.SandboxMode))) return s;
  if (!(s = r.Str("python_tools", p.PythonTools))) return s;
  if (!(s = r.StrList("mcp_allowed_tools", p.McpAllowedTools))) return s;
  return r.Tables("network_approval_rules", p.NetworkApprovalRules, readNetworkRule);
}

// Keys are read in the order putMcpServer writes them; the two must cover the same fields for a
// server to survive loading and saving.
platform::Status readMcpServer(const Reader& r, model::McpServerConfig& m) {
  platform::Status s;
  if (!(s = r.Str("command", m.Command))) return s;
  if (!(s = r.StrList("args", m.Args))) return s;
  if (!(s = r.StrMap("env", m.Env))) return s;
  if (!(s = r.Bool("enabled", m.Enabled))) return s;
  if (!(s = r.Str("url", m.Url))) return s;
  if (!(s = r.Int("startup_timeout_sec", m.StartupTimeoutSec))) return s;
  return r.Int("tool_timeout_sec", m.ToolTimeoutSec);
}

// --- writing ---

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  // The bytes must be unsigned: as signed chars, those of a multi-byte UTF-8 character would be
  // negative, pass the test for being below 0x20 and be escaped one by one. As it is, they are
  // copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

bool bareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  }
  return true;
}

void appendKey(std::string& out, std::string_view k) {
  if (bareKey(k)) {
    out.append(k);
  } else {
    appendString(out, k);
  }
}

// An unset value writes no line, so it is unset again after reading. A plain string argument
// converts to a set optional, which is why api_key is written even when it is empty.
void put(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  appendKey(out, key);
  out += " = ";
  appendString(out, *v);
  out.push_back('\n');
}

// An empty list is normally left out, which reads back as the same empty list; always forces the
// line to be written as [].
void putList(std::string& out, std::string_view key, const std::vector<std::string>& v, bool always = false) {
  if (v.empty() && !always) return;
  appendKey(out, key);
  out += " = [";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    appendString(out, v[i]);
  }
  out += "]\n";
}

void putMcpServer(std::string& out, const std::string& name, const model::McpServerConfig& m) {
  out += "\n[mcp_servers.";
  appendKey(out, name);
  out += "]\n";
  put(out, "command", m.Command);
  putList(out, "args", m.Args);
  if (!m.Env.empty()) {
    // Env is written inline, on one line. A separate [mcp_servers.name.env] header would make the
    // enabled, url and timeout lines below it members of env.
    out += "env = {";
    bool first = true;
    for (const auto& [k, v] : m.Env) {
      // Two variables come out as { A = "1", B = "2" }.
      out += first ? " " : ", ";
      first = false;
      appendKey(out, k);
      out += " = ";
      appendString(out, v);
    }
    out += " }\n";
  }
  // A bool formats as true or false, which are also TOML's own words for it.
  if (m.Enabled) out += fmt::format("enabled = {}\n", *m.Enabled);
  put(out, "url", m.Url);
  if (m.StartupTimeoutSec) out += fmt::format("startup_timeout_sec = {}\n", *m.StartupTimeoutSec);
  if (m.ToolTimeoutSec) out += fmt::format("tool_timeout_sec = {}\n", *m.ToolTimeoutSec);
}

// Writes one [[header]] block per rule, and nothing for an empty list. The header is used as
// given, so any part of it that needs quoting must already be quoted.
void putNetworkRules(std::string& out, const std::string& header, const std::vector<NetworkApprovalRule>& rules) {
  for (const auto& r : rules) {
    out += "\n[[" + header + "]]\n";
    put(out, "action", r.Action);
    put(out, "protocol", r.Protocol);
    put(out, "host", r.Host);
  }
}

}  // namespace

Result<Config> Decode(std::string_view text) {
  // A configuration is UTF-8 throughout. A text that is not is refused here with the line of its first bad byte:
  // the TOML parser's own report of a bad sequence inside a literal string reads past the end of its buffer.
  for (size_t i = 0; i < text.size();) {
    platform::Rune r = platform::DecodeRune(text, i);
    // Both tests are needed: the replacement character can legitimately appear in the text, where
    // it takes three bytes, so only a size of one marks a bad byte.
    if (r.Value == platform::kRuneError && r.Size == 1) {
      auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n');
      return Fail(Error(fmt::format("toml: line {}: invalid UTF-8", line)));
    }
    i += static_cast<size_t>(r.Size);
  }
  Value root;
  try {
    std::istringstream in{std::string(text)};
    // The name is only a label for the parser's messages; the text comes from the stream.
    root = toml::parse(in, "config.toml");
  } catch (const toml::exception& e) {
    // The parser's message can span several lines with a source excerpt. Only its first line is
    // kept, without the severity tag and the function name, so "[error] toml::parse_value: bad
    // value" is reduced to "bad value" before the line number is put in front.
    std::string what = e.what();
    std::string first = what.substr(0, what.find('\n'));
    if (first.starts_with("[error] ")) first.erase(0, 8);
    if (auto colon = first.find(": "); first.starts_with("toml::") && colon != std::string::npos) first.erase(0, colon + 2);
    return Fail(Error(fmt::format("toml: line {}: {}", e.location().line(), first)));
  } catch (const std::exception& e) {
    // Other exceptions carry no source location, so no line is named.
    return Fail(Error(fmt::format("toml: {}", e.what())));
  }

  Config cfg;
  Reader r(root);
  platform::Status s;
  // Read apart from the table below, whose pointers are to optional strings, because this field is
  // a plain string.
  if (!(s = r.Str("api_key", cfg.APIKey))) return Fail(s.error());
  // Pairs each key with the address of its field, so the loop fills cfg in place. A new optional
  // string setting needs a row here and a put call in Encode.
  std::pair<const char*, std::optional<std::string>*> strings[] = {
      {"base_url", &cfg.BaseURL},
      {"aws_profile", &cfg.AWSProfile},
      {"aws_access_key_id", &cfg.AWSAccessKeyID},
      {"aws_secret_access_key", &cfg.AWSSecretAccessKey},
      {"aws_session_token", &cfg.AWSSessionToken},
      {"aws_region", &cfg.AWSRegion},
      {"bedrock_model", &cfg.BedrockModel},
      {"installation_id", &cfg.InstallationID},
      {"shell_approval_mode", &cfg.ShellApprovalMode},
      {"shell_network_policy", &cfg.ShellNetworkPolicy},
      {"sandbox_mode", &cfg.SandboxMode},
      {"model_provider", &cfg.ModelProvider},
      {"approvals_reviewer", &cfg.ApprovalsReviewer},
  };
  for (auto& [key, field] : strings) {
    if (!(s = r.Str(key, *field))) return Fail(s.error());
  }
  if (!(s = r.StrList("writable_roots", cfg.WritableRoots))) return Fail(s.error());
  if (const Value* profiles = r.Get("project_profiles")) {
    if (!profiles->is_table()) return Fail(typeError("project_profiles", *profiles, "a table"));
    // The table's keys are data, the project root paths, so they are walked instead of looked up
    // by name.
    for (const auto& [root_path, v] : profiles->as_table()) {
      if (!v.is_table()) return Fail(typeError("project_profiles." + root_path, v, "a table"));
      ProjectTrustProfile p;
      if (!(s = readProfile(Reader(v), p))) return Fail(s.error());
      // Stored only after the whole profile has been read; an error anywhere returns no
      // configuration at all rather than a partial one.
      cfg.ProjectProfiles[root_path] = std::move(p);
    }
  }
  if (const Value* servers = r.Get("mcp_servers")) {
    if (!servers->is_table()) return Fail(typeError("mcp_servers", *servers, "a table"));
    for (const auto& [name, v] : servers->as_table()) {
      if (!v.is_table()) return Fail(typeError("mcp_servers." + name, v, "a table"));
      model::McpServerConfig m;
      if (!(s = readMcpServer(Reader(v), m))) return Fail(s.error());
      cfg.McpServers[name] = std::move(m);
    }
  }
  if (!(s = r.Tables("command_approval_rules", cfg.CommandApprovalRules, readCommandRule))) return Fail(s.error());
  if (!(s = r.Tables("network_approval_rules", cfg.NetworkApprovalRules, readNetworkRule))) return Fail(s.error());
  return cfg;
}

// Builds the text in one pass. In TOML a key belongs to the last header above it, so a top-level
// put placed after the profile loop would land inside whichever table was written last.
Result<std::string> Encode(const Config& cfg) {
  std::string out;
  put(out, "api_key", cfg.APIKey);
  put(out, "base_url", cfg.BaseURL);
  put(out, "aws_profile", cfg.AWSProfile);
  put(out, "aws_access_key_id", cfg.AWSAccessKeyID);
  put(out, "aws_secret_access_key", cfg.AWSSecretAccessKey);
  put(out, "aws_session_token", cfg.AWSSessionToken);
  put(out, "aws_region", cfg.AWSRegion);
  put(out, "bedrock_model", cfg.BedrockModel);
  put(out, "installation_id", cfg.InstallationID);
  putList(out, "writable_roots", cfg.WritableRoots);
  put(out, "shell_approval_mode", cfg.ShellApprovalMode);
  put(out, "shell_network_policy", cfg.ShellNetworkPolicy);
  put(out, "sandbox_mode", cfg.SandboxMode);
  put(out, "model_provider", cfg.ModelProvider);
  put(out, "approvals_reviewer", cfg.ApprovalsReviewer);

  for (const auto& [root_path, p] : cfg.ProjectProfiles) {
    std::string header = "project_profiles.";
    // The root path is quoted by appendKey because of its slashes: /w/app gives
    // [project_profiles."/w/app"].
    appendKey(header, root_path);
    out += "\n[" + header + "]\n";
    put(out, "permission_mode", p.PermissionMode);
    putList(out, "read_roots", p.ReadRoots);
    putList(out, "writable_roots", p.WritableRoots);
    put(out, "shell_approval_mode", p.ShellApprovalMode);
    put(out, "shell_network_policy", p.ShellNetworkPolicy);
    put(out, "sandbox_mode", p.SandboxMode);
    put(out, "python_tools", p.PythonTools);
    putList(out, "mcp_allowed_tools", p.McpAllowedTools);
    // Must come last in the profile, because each rule opens a table of its own. The prefixed
    // header ties the rules to this profile and keeps them apart from the top-level list written
    // at the end.
    putNetworkRules(out, header + ".network_approval_rules", p.NetworkApprovalRules);
  }
  for (const auto& [name, m] : cfg.McpServers) putMcpServer(out, name, m);
  for (const auto& rule : cfg.CommandApprovalRules) {
    out += "\n[[command_approval_rules]]\n";
    // Written even when empty, so that the rule shows an explicit prefix = [] line.
    putList(out, "prefix", rule.Prefix, true);
    put(out, "effect", rule.Effect);
  }
  putNetworkRules(out, "network_approval_rules", cfg.NetworkApprovalRules);
  return out;
}

}  // namespace skarnolith::config
