// Lenient readers of the model's argument objects and the failure texts every tool answers with.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace skarnolith::tools {

using platform::Json;

// An integer unchanged; a fraction truncated toward zero; absent or another type: def.
int64_t integer(const Json& args, std::string_view key, int64_t def);
// integer() in milliseconds: 0 stays 0 (the callee's default), other values clamped into [min_ms, max_ms].
std::chrono::milliseconds DurationMS(const Json& args, std::string_view key, int64_t def, int64_t min_ms,
                                     int64_t max_ms);
// A string member, or nothing when absent or of another type.
std::optional<std::string> StringArg(const Json& args, std::string_view key);
std::optional<bool> BoolArg(const Json& args, std::string_view key);

// {"error": message, "ok": false}
std::string fail(std::string_view message);
// fail() with the error's message, and a "hint" where the tool and the message call for one: never for a refusal
// (security::kRefused, kOutsideRoots, process::kNotConfinedByPlan), which is final for the same request.
std::string ToolFailure(std::string_view tool, const Json& args, const platform::Error& error);

}  // namespace skarnolith::tools
