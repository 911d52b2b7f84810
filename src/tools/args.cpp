/*
 * Reads tool arguments leniently from JSON and builds the JSON text that reports a failed call.
 * Numbers go through integer, which falls back to a default or saturates instead of failing, and
 * DurationMS bounds the result. ToolFailure matches the error's kind first and its wording second
 * to decide whether a retry hint goes along.
 */
#include "tools/args.h"

#include <cmath>
#include <limits>

#include "platform/strings.h"
#include "process/manager.h"
#include "security/paths.h"

namespace skarnolith::tools {

// A missing key or a value that is not a number gives def, so the string "5" does not count as 5.
int64_t integer(const Json& args, std::string_view key, int64_t def) {
  if (!args.is_object()) return def;
  auto it = args.find(key);
  if (it == args.end()) return def;
  // The library counts unsigned values as integers too, so they are left for the next branch,
  // which can saturate them.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return def;
    // Converting a double outside the int64 range is undefined. 9.2e18 lies just below the limit
    // of about 9.223e18, so whatever passes both tests fits.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return def;
}

std::chrono::milliseconds DurationMS(const Json& args, std::string_view key, int64_t def, int64_t min_ms,
                                     int64_t max_ms) {
  int64_t v = integer(args, key, def);
  // Zero skips the clamp, even when min_ms is higher. With limits 100 and 1000, 0 stays 0, 5 and
  // -3 become 100, and 5000 becomes 1000. min_ms must not exceed max_ms.
  if (v == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::clamp(v, min_ms, max_ms));
}

std::optional<std::string> StringArg(const Json& args, std::string_view key) { return platform::JsonString(args, key); }
std::optional<bool> BoolArg(const Json& args, std::string_view key) { return platform::JsonBool(args, key); }

std::string fail(std::string_view message) {
  return platform::WriteJSON(Json{{"ok", false}, {"error", std::string(message)}});
}

std::string ToolFailure(std::string_view tool, const Json& args, const platform::Error& error) {
  const std::string& message = error.message();
  // A refusal by the workspace policy or by the user is final for the same request: a hint to retry would contradict
  // it, so hints go only with errors in the arguments.
  if (error.Is(security::kRefused) || error.Is(security::kOutsideRoots) || error.Is(process::kNotConfinedByPlan)) {
    return fail(message);
  }
  auto contains = [&](std::string_view part) { return message.find(part) != std::string_view::npos; };
  std::string hint;
  // Tested before the plain "path" case, so a message that mentions both gets the fuller hint with
  // an example call. The hints depend on the wording of the errors, so rewording one can silently
  // drop its hint.
  if (tool == "write_file" && contains("content or text or body")) {
    std::string path = StringArg(args, "path").value_or("");
    if (path.empty()) path = "<path>";
    hint = "Retry write_file with both required fields exactly like {\"path\":" + platform::Quote(path) +
           ",\"content\":\"<complete UTF-8 file contents>\"}. Do not call write_file with only path.";
  } else if (tool == "write_file" && contains("path")) {
    hint = "Retry write_file with both required fields: path and content.";
  } else if ((tool == "exec_command" || tool == "shell") && contains("command")) {
    hint = "Retry exec_command with the required command string.";
  } else if (tool == "write_stdin" && contains("session_id")) {
    hint = "Retry write_stdin with the session_id returned by exec_command.";
  }
  Json out{{"ok", false}, {"error", std::string(message)}};
  if (!hint.empty()) out["hint"] = hint;
  return platform::WriteJSON(out);
}

}  // namespace skarnolith::tools
