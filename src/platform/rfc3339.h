// Timestamps in the RFC 3339 form that AWS and most JSON APIs use ("2006-01-02T15:04:05Z").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace skarnolith::platform {

// Accepts a date, "T" (or "t" or a blank), a time with optional fractional seconds, and "Z", "UTC" or a
// numeric offset. Error: "parse time <quoted text>: not an RFC 3339 timestamp".
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);
// UTC with whole seconds: "2006-01-02T15:04:05Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// t in UTC through a strftime format.
std::string FormatUTC(std::chrono::system_clock::time_point t, const char* format);

}  // namespace skarnolith::platform
